// The editor's fields and rules without widgets: defaults, loading and
// closing, the refusals in order, and what a save stores.
#include <gtest/gtest.h>

#include "ui/screens/backup/qstring_print_test_fixture.h"

#include "ui/screens/backup/editor_fields.h"


namespace corvane::ui {
namespace {

using Kind = BackupDestination;

EditorFields filled() {
  EditorFields f;
  f.name = QStringLiteral("Documents");
  f.includePaths = {"C:\\Users\\ann\\Documents"};
  return f;
}

struct RefusalCase {
  const char* what;
  std::function<void(EditorFields&)> change;
  std::string type;
  std::optional<const char*> refusal;
};

class EditorRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EditorRefusalTest, FirstFailingRuleOnly) {
  EditorFields f = filled();
  GetParam().change(f);
  const auto r = editorRefusal(f, GetParam().type);
  if (!GetParam().refusal) {
    EXPECT_FALSE(r) << GetParam().what << ": " << r->toStdString();
  } else {
    ASSERT_TRUE(r) << GetParam().what;
    EXPECT_EQ(r->toStdString(), *GetParam().refusal) << GetParam().what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Order, EditorRefusalTest,
    ::testing::Values(
        RefusalCase{"defaults with a name and a folder", [](EditorFields&) {}, "file", std::nullopt},
        RefusalCase{"everything missing: the name first",
                    [](EditorFields& f) {
                      f.name.clear();
                      f.includePaths.clear();
                      f.destinations = {DestinationConfig(Kind::localPc)};
                    },
                    "file", "Please enter a backup set name"},
        RefusalCase{"a blank name", [](EditorFields& f) { f.name = QStringLiteral("   "); }, "file",
                    "Please enter a backup set name"},
        RefusalCase{"no folder, then the destination",
                    [](EditorFields& f) {
                      f.includePaths.clear();
                      f.destinations = {DestinationConfig(Kind::localPc)};
                    },
                    "file", "Please add at least one folder to back up"},
        RefusalCase{"a SQL set keeps its own sources", [](EditorFields& f) { f.includePaths.clear(); }, "sql",
                    std::nullopt},
        RefusalCase{"Local PC without a path",
                    [](EditorFields& f) { f.destinations.push_back(DestinationConfig(Kind::localPc)); }, "file",
                    "Please specify a destination path for Local PC"},
        RefusalCase{"a destination inside the source",
                    [](EditorFields& f) {
                      f.destinations = {DestinationConfig(Kind::localPc, "C:\\Users\\ann\\Documents\\Backups")};
                    },
                    "file",
                    "C:\\Users\\ann\\Documents\\Backups is inside the folder to back up C:\\Users\\ann\\Documents"},
        RefusalCase{"one time without a date",
                    [](EditorFields& f) { f.scheduleType = QStringLiteral("manual"); }, "file",
                    "Pick a date for the one-time backup"},
        RefusalCase{"one time with a date",
                    [](EditorFields& f) {
                      f.scheduleType = QStringLiteral("Manual");
                      f.oneTimeDate = QDate(2027, 1, 2);
                    },
                    "file", std::nullopt}));

TEST(EditorFieldsTest, AStoredHandRunSetKeepsItsTypeWithoutADate) {
  EditorFields f = filled();
  f.scheduleType = QStringLiteral("manual");
  EXPECT_FALSE(editorRefusal(f, "file", std::string("manual")));
  EXPECT_EQ(editorRefusal(f, "file", std::string("daily")), QString("Pick a date for the one-time backup"));
  EXPECT_EQ(editorRefusal(f, "file"), QString("Pick a date for the one-time backup"));
}

TEST(EditorFieldsTest, ExcludeParsingKeepsOnlyTheTrimmedPatterns) {
  const auto patterns = parseExcludes(QStringLiteral(" , *.tmp,, ,node_modules ,"));
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.tmp", "node_modules"}));
}

TEST(EditorFieldsTest, ANewSetFromTheDefaults) {
  EditorFields f = filled();
  f.name = QStringLiteral("  Documents ");
  f.email = false;
  f.emailOnlyOnFailure = true;  // hidden while e-mail is off: never stored
  const BackupSet s = newSetFrom(f, "1765800000000", FolderCount{4096, 3});
  EXPECT_EQ(s.id(), "1765800000000");
  EXPECT_EQ(s.name(), "Documents");
  EXPECT_EQ(s.backupType(), "file");
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.excludePatterns(), (std::vector<std::string>{"node_modules", ".git", "*.tmp", "Thumbs.db"}));
  EXPECT_EQ(s.scheduleType(), "daily");
  EXPECT_EQ(s.scheduleTime(), std::optional<std::string>("02:00"));
  EXPECT_EQ(s.scheduleDayOfWeek(), 1);
  EXPECT_EQ(s.scheduleDayOfMonth(), 1);
  EXPECT_FALSE(s.scheduleDate());
  EXPECT_EQ(s.destinations(), std::vector<DestinationConfig>{DestinationConfig(Kind::cloud)});
  EXPECT_EQ(s.totalSizeBytes(), 4096);
  EXPECT_EQ(s.fileCount(), 3);
  EXPECT_TRUE(s.vssEnabled());
  EXPECT_FALSE(s.cdpEnabled());
  EXPECT_FALSE(s.emailNotification());
  EXPECT_FALSE(s.emailOnlyOnFailure());
  EXPECT_FALSE(s.isRemoteMirror());
}

TEST(EditorFieldsTest, AnEditKeepsWhatTheEditorDoesNotShow) {
  const Json s3 = {{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"}, {"access_key", "a"}, {"secret_key", "s"}};
  const Json meta = {{"instance", "SQLEXPRESS"}, {"databases", Json::array({"Sales"})}};
  const BackupSet stored({.id = "1700000000009",
                          .name = "Sales DB",
                          .backupType = "sql",
                          .typeMetadata = meta,
                          .enabled = false,
                          .scheduleType = "Weekly",
                          .scheduleTime = "02:10",
                          .lastRunStatus = "completed",
                          .destinations = {DestinationConfig(Kind::s3Compatible, std::nullopt, s3)},
                          .owningDeviceId = "dev-1",
                          .bandwidthLimitKbps = 512});
  EditorFields current;
  current.desktopNotification = false;
  current.pathFields[Kind::localPc] = QStringLiteral("D:\\kept");
  EditorFields f = editorFieldsFor(stored, current);
  EXPECT_EQ(f.editedSetId, std::optional<std::string>("1700000000009"));
  EXPECT_EQ(f.scheduleTime, "02:10");
  EXPECT_EQ(f.excludes, "");
  EXPECT_FALSE(f.desktopNotification);
  EXPECT_EQ(f.pathFields[Kind::localPc], "D:\\kept");
  EXPECT_EQ(f.pathFields[Kind::s3Compatible], "");
  EXPECT_FALSE(editorRefusal(f, "sql"));
  f.name = QStringLiteral("Sales");
  const BackupSet saved = editedSetFrom(stored, f, FolderCount{});
  EXPECT_EQ(saved.id(), stored.id());
  EXPECT_EQ(saved.name(), "Sales");
  EXPECT_EQ(saved.backupType(), "sql");
  EXPECT_EQ(saved.typeMetadata(), meta);
  EXPECT_FALSE(saved.enabled());
  EXPECT_EQ(saved.scheduleType(), "Weekly");
  EXPECT_EQ(saved.scheduleTime(), std::optional<std::string>("02:10"));
  EXPECT_EQ(saved.destinations().front().cloudConfig(), s3);
  EXPECT_EQ(saved.owningDeviceId(), std::optional<std::string>("dev-1"));
  EXPECT_EQ(saved.bandwidthLimitKbps(), 512);
  EXPECT_EQ(saved.lastRunStatus(), std::optional<std::string>("completed"));
}

TEST(EditorFieldsTest, ClosingResetsTheFieldsAndEmptiesEveryPathField) {
  EditorFields f = filled();
  f.pathFields[Kind::localPc] = QStringLiteral("D:\\B");
  f.destinations = {DestinationConfig(Kind::localPc, "D:\\B")};
  f.scheduleType = QStringLiteral("hourly");
  const EditorFields closed = closedEditorFields(f);
  EXPECT_EQ(closed.name, "");
  EXPECT_TRUE(closed.includePaths.empty());
  EXPECT_EQ(closed.scheduleType, "daily");
  EXPECT_EQ(closed.excludes, kDefaultExcludes);
  EXPECT_EQ(closed.destinations, std::vector<DestinationConfig>{DestinationConfig(Kind::cloud)});
  ASSERT_EQ(closed.pathFields.count(Kind::localPc), 1u);
  EXPECT_EQ(closed.pathFields.at(Kind::localPc), "");
}

TEST(EditorFieldsTest, TotalsCountOnlyKnownFolders) {
  const std::map<std::string, FolderCount> stats = {{"a", {100, 2}}, {"b", {50, 1}}, {"gone", {7, 7}}};
  const FolderCount t = totalStats({"a", "b", "c"}, stats);
  EXPECT_EQ(t.bytes, 150);
  EXPECT_EQ(t.files, 3);
  EXPECT_EQ(totalStats({"c"}, stats).bytes, 0);
}

}  // namespace
}  // namespace corvane::ui
