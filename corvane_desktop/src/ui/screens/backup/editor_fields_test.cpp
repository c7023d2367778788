// The editor's fields and rules without widgets: defaults, loading and
// closing, the refusals in order, and what a save stores.
#include <gtest/gtest.h>

#include "ui/screens/backup/qstring_print_test_fixture.h"

#include "ui/helpers/schedule_text.h"
#include "ui/screens/backup/editor_fields.h"


namespace corvane::ui {
namespace {

using Kind = BackupDestination;

// The fewest fields that pass editorRefusal: the defaults already give a daily schedule and the
// cloud destination, so only a name and a folder are added. Each case then breaks one or more
// rules from here.
EditorFields filled() {
  EditorFields f;
  f.name = QStringLiteral("Documents");
  f.includePaths = {"C:\\Users\\ann\\Documents"};
  return f;
}

struct RefusalCase {
  const char* what;
  // Applied to a fresh filled(), so no case sees another's changes.
  std::function<void(EditorFields&)> change;
  // The backup type handed to editorRefusal; it decides whether folders are required.
  std::string type;
  // None means the save is allowed.
  std::optional<const char*> refusal;
};

class EditorRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EditorRefusalTest, FirstFailingRuleOnly) {
  EditorFields f = filled();
  GetParam().change(f);
  const auto r = editorRefusal(f, GetParam().type);
  if (!GetParam().refusal) {
    // The refusal is read only when the expectation fails, which is when it holds a text.
    EXPECT_FALSE(r) << GetParam().what << ": " << r->toStdString();
  } else {
    // Stops the test here when there is no refusal, because the next line dereferences it.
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
                      // Three rules fail at once: the name, the folders and the Local PC path.
                      // Only the first may be reported.
                      f.name.clear();
                      f.includePaths.clear();
                      f.destinations = {DestinationConfig(Kind::localPc)};
                    },
                    "file", "Please enter a backup set name"},
        RefusalCase{"a blank name", [](EditorFields& f) { f.name = QStringLiteral("   "); }, "file",
                    "Please enter a backup set name"},
        RefusalCase{"no folder, then the destination",
                    [](EditorFields& f) {
                      // The name holds, while the folders and the destination both fail, which
                      // pins the order of those two.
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
                      // This path lies under the folder filled() backs up, so the row fails for
                      // its place and not for a missing path.
                      f.destinations = {DestinationConfig(Kind::localPc, "C:\\Users\\ann\\Documents\\Backups")};
                    },
                    "file",
                    "C:\\Users\\ann\\Documents\\Backups is inside the folder to back up C:\\Users\\ann\\Documents"},
        RefusalCase{"one time without a date",
                    [](EditorFields& f) { f.scheduleType = QStringLiteral("manual"); }, "file",
                    "Pick a date for the one-time backup"},
        RefusalCase{"manual: run by hand, no date needed",
                    [](EditorFields& f) { chooseFrequency(f, QString::fromLatin1(kByHandChoice)); }, "file",
                    std::nullopt},
        RefusalCase{"one time with a date",
                    [](EditorFields& f) {
                      // Set directly and not through chooseFrequency, so byHand stays false and it
                      // is the date that satisfies the last rule.
                      f.scheduleType = QStringLiteral("Manual");
                      f.oneTimeDate = QDate(2027, 1, 2);
                    },
                    "file", std::nullopt}));

// Each stored schedule as the list shows it, the summary it gets and what a
// save without touching it stores: a set run only by hand, as `corvane sets
// create` stores it (no time) and as a wizard's "One time / Manual" does (a
// time kept from another frequency), shows "Manual", not a one-time run
// waiting for its date.
struct StoredScheduleCase {
  const char* what;
  const char* type;
  // None stands for a row stored without a start time.
  std::optional<std::string> time;
  // Given as a calendar date; the test converts it to the stored time form and back.
  std::optional<QDate> date;
  // The key of the list's entry, such as "by_hand", not its label.
  const char* shown;
  const char* summary;
};

class StoredScheduleTest : public ::testing::TestWithParam<StoredScheduleCase> {};

// Loads a stored schedule, checks how it is shown, then saves it untouched. What is shown may be
// normalised, but what is stored must come back as it was.
TEST_P(StoredScheduleTest, ReadAsItRunsAndSavedAsStored) {
  const StoredScheduleCase& c = GetParam();
  const BackupSet stored({.id = "1700000000010",
                          .name = "Documents",
                          .includePaths = {"C:\\Users\\ann\\Documents"},
                          .scheduleType = c.type,
                          .scheduleTime = c.time,
                          .scheduleDayOfWeek = 7,
                          .scheduleDate = c.date ? std::optional<IsoTime>(scheduleDateOf(*c.date)) : std::nullopt});
  // The second argument only supplies the options and path texts that a set does not hold, so the
  // defaults will do.
  const EditorFields f = editorFieldsFor(stored, EditorFields{});
  EXPECT_EQ(shownFrequency(f), c.shown) << c.what;
  EXPECT_EQ(editorScheduleSummary(f), c.summary) << c.what;
  // A row already stored must be savable again without the user having to pick a date.
  EXPECT_FALSE(editorRefusal(f, "file")) << c.what;
  const BackupSet saved = editedSetFrom(stored, f, FolderCount{});
  // "Manual" and "one_time" keep their spelling, because scheduleKindOf is used for comparing and
  // showing while the save writes the held type.
  EXPECT_EQ(saved.scheduleType(), c.type) << c.what;
  // Loading puts 02:00 in the field of a row without a time. For the by-hand row editedSetFrom
  // leaves the time out, so none is still stored.
  EXPECT_EQ(saved.scheduleTime(), c.time) << c.what;
  // Covers the daily row too, whose unused date has to survive.
  EXPECT_EQ(scheduleFieldsOf(saved).date, c.date) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StoredScheduleTest,
    ::testing::Values(
        StoredScheduleCase{"sets create: manual, no time, no date", "manual", std::nullopt, std::nullopt, "by_hand",
                           "Manual — runs only when you click Run Now"},
        StoredScheduleCase{"a wizard's manual: a time, no date", "manual", "02:00", std::nullopt, "by_hand",
                           "Manual — runs only when you click Run Now"},
        StoredScheduleCase{"capitals", "Manual", "06:00", std::nullopt, "by_hand",
                           "Manual — runs only when you click Run Now"},
        StoredScheduleCase{"one time", "manual", "09:30", QDate(2027, 1, 2), "manual",
                           "One-time backup on 2027-01-02 at 09:30"},
        StoredScheduleCase{"an older one_time row with its date", "one_time", "09:30", QDate(2027, 1, 2), "manual",
                           "One-time backup on 2027-01-02 at 09:30"},
        StoredScheduleCase{"an older one_time row without a date", "one_time", "09:30", std::nullopt, "by_hand",
                           "Manual — runs only when you click Run Now"},
        StoredScheduleCase{"daily keeps a date left from another frequency", "daily", "09:30", QDate(2027, 1, 2),
                           "daily", "Backup scheduled daily at 09:30"}));

// Walks one set through by hand, one time and daily, to show that the date is held in the fields
// all along while only some of those states store it.
TEST(EditorFieldsTest, ChoosingManualDropsTheDateAndOneTimeAsksForOne) {
  const BackupSet oneTime({.id = "1700000000011",
                           .name = "Documents",
                           .includePaths = {"C:\\Users\\ann\\Documents"},
                           .scheduleType = "manual",
                           .scheduleTime = "09:30",
                           .scheduleDate = scheduleDateOf(QDate(2027, 1, 2))});
  EditorFields f = editorFieldsFor(oneTime, EditorFields{});
  // Sets byHand and leaves oneTimeDate at 2027-01-02, which the later switch back relies on.
  chooseFrequency(f, QString::fromLatin1(kByHandChoice));
  EXPECT_EQ(f.scheduleType, "manual");
  EXPECT_EQ(editorScheduleSummary(f), "Manual — runs only when you click Run Now");
  BackupSet saved = editedSetFrom(oneTime, f, FolderCount{});
  EXPECT_EQ(saved.scheduleType(), "manual");
  EXPECT_FALSE(saved.scheduleDate()) << "run by hand: no date left to run it once";
  // The start time is hidden by hand, so the stored one has to stay.
  EXPECT_EQ(saved.scheduleTime(), std::optional<std::string>("09:30"));
  // A new set follows the same date rule, since both saves get their date from dateOf.
  EXPECT_FALSE(newSetFrom(f, "1765800000000", FolderCount{}).scheduleDate());

  // Back to One Time: the date held meanwhile comes back; without one the
  // save is refused.
  chooseFrequency(f, QStringLiteral("manual"));
  // The type was "manual" before this choice as well; what changed is that byHand is false again.
  EXPECT_EQ(shownFrequency(f), "manual");
  EXPECT_FALSE(editorRefusal(f, "file"));
  // The type is "manual", byHand is false and no date is left, which is exactly the state the last
  // rule refuses.
  f.oneTimeDate.reset();
  EXPECT_EQ(editorRefusal(f, "file"), QString("Pick a date for the one-time backup"));
  // A daily schedule is not of kind "manual", so the missing date no longer matters.
  chooseFrequency(f, QStringLiteral("daily"));
  EXPECT_FALSE(editorRefusal(f, "file"));
  // The 09:30 loaded at the start has survived every change of frequency.
  EXPECT_EQ(editorScheduleSummary(f), "Backup scheduled daily at 09:30");
}

TEST(EditorFieldsTest, TheFrequencyListOffersManualBeforeTheSixTypes) {
  QStringList labels;
  for (const FrequencyChoice& c : frequencyChoices()) labels << c.label;
  // Pins the order as well as the wording: the by-hand entry is put in front of the entries from
  // scheduleTypeChoices.
  EXPECT_EQ(labels, QStringList({"Manual", "One Time", "Hourly", "Daily", "Weekly", "Bi-Weekly", "Monthly"}));
  EditorFields f;
  // No entry has this type, as with a row written by something that knows more frequencies.
  f.scheduleType = QStringLiteral("fortnightly");
  EXPECT_EQ(shownFrequency(f), "daily") << "a type of no entry shows Daily";
  // The summary is made from the held type and not from the entry shown, so it is empty and does
  // not describe a daily run.
  EXPECT_EQ(editorScheduleSummary(f), "");
}

TEST(EditorFieldsTest, ExcludeParsingKeepsOnlyTheTrimmedPatterns) {
  // Splits into six parts: a space, " *.tmp", an empty one, a space, "node_modules " and an empty
  // one. Two are left after trimming.
  const auto patterns = parseExcludes(QStringLiteral(" , *.tmp,, ,node_modules ,"));
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.tmp", "node_modules"}));
}

TEST(EditorFieldsTest, ANewSetFromTheDefaults) {
  EditorFields f = filled();
  // The outer spaces are trimmed when the set is made, not while the name is held in the fields.
  f.name = QStringLiteral("  Documents ");
  f.email = false;
  f.emailOnlyOnFailure = true;  // hidden while e-mail is off: never stored
  // Bytes come first and files second. The two values differ so that swapping them in the save
  // would show.
  const BackupSet s = newSetFrom(f, "1765800000000", FolderCount{4096, 3});
  EXPECT_EQ(s.id(), "1765800000000");
  EXPECT_EQ(s.name(), "Documents");
  // newSetFrom does not set the type, so this is the default of a new set.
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

// An edit goes through copyWith, so whatever is not named in the changes must come through. The
// stored set therefore has values for several things without an editor field, such as its
// metadata, owner and bandwidth limit.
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
  // The opposite of the default, so the check below can tell a kept value from a reset one.
  current.desktopNotification = false;
  // A kind the set does not use: its text must outlast loading.
  current.pathFields[Kind::localPc] = QStringLiteral("D:\\kept");
  EditorFields f = editorFieldsFor(stored, current);
  EXPECT_EQ(f.editedSetId, std::optional<std::string>("1700000000009"));
  EXPECT_EQ(f.scheduleTime, "02:10");
  // A set stored without patterns gives an empty text, not the default patterns.
  EXPECT_EQ(f.excludes, "");
  EXPECT_FALSE(f.desktopNotification);
  EXPECT_EQ(f.pathFields[Kind::localPc], "D:\\kept");
  // The set uses this kind without a local path, so loading makes an empty entry for it.
  EXPECT_EQ(f.pathFields[Kind::s3Compatible], "");
  // The set has no folders, which is refused for the type "file" only.
  EXPECT_FALSE(editorRefusal(f, "sql"));
  f.name = QStringLiteral("Sales");
  const BackupSet saved = editedSetFrom(stored, f, FolderCount{});
  EXPECT_EQ(saved.id(), stored.id());
  EXPECT_EQ(saved.name(), "Sales");
  EXPECT_EQ(saved.backupType(), "sql");
  EXPECT_EQ(saved.typeMetadata(), meta);
  EXPECT_FALSE(saved.enabled());
  // The capital letter stays, although the kind is compared in lower case.
  EXPECT_EQ(saved.scheduleType(), "Weekly");
  EXPECT_EQ(saved.scheduleTime(), std::optional<std::string>("02:10"));
  // Destinations are carried as whole values, so the bucket and keys travel with them through the
  // fields.
  EXPECT_EQ(saved.destinations().front().cloudConfig(), s3);
  EXPECT_EQ(saved.owningDeviceId(), std::optional<std::string>("dev-1"));
  EXPECT_EQ(saved.bandwidthLimitKbps(), 512);
  EXPECT_EQ(saved.lastRunStatus(), std::optional<std::string>("completed"));
}

// Closing starts from fresh fields and carries over only the kinds that had a path field, so every
// value changed here has to be back at its default.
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
  // The entry itself must remain, and this is asserted first because at() throws on a missing key.
  ASSERT_EQ(closed.pathFields.count(Kind::localPc), 1u);
  EXPECT_EQ(closed.pathFields.at(Kind::localPc), "");
}

TEST(EditorFieldsTest, TotalsCountOnlyKnownFolders) {
  // "gone" has a count but is not asked for, and "c" below is asked for without a count; neither
  // may add to the sums.
  const std::map<std::string, FolderCount> stats = {{"a", {100, 2}}, {"b", {50, 1}}, {"gone", {7, 7}}};
  const FolderCount t = totalStats({"a", "b", "c"}, stats);
  // 100 + 50 bytes, and below 2 + 1 files.
  EXPECT_EQ(t.bytes, 150);
  EXPECT_EQ(t.files, 3);
  EXPECT_EQ(totalStats({"c"}, stats).bytes, 0);
}

}  // namespace
}  // namespace corvane::ui
