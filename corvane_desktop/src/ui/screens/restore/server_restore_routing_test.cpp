// Opening a server restore point: "sql" pushes the SQL Server restore page
// with that point, a fresh page each time; the other server types say their
// page is not in this build; any other type opens nothing.
#include <QtWidgets/QCheckBox>

#include "ui/screens/restore/server_restore_routing.h"
#include "ui/screens/sql_restore/sql_restore_screen.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

ManifestInfo pointOfType(const std::string& type) {
  ManifestInfo m{.key = "users/u/sets/s/manifests/1780000000000.json",
                 .type = type,
                 .backupSetId = "s",
                 .backupSetName = "Server set",
                 .destinationId = "",
                 .destination = "",
                 .backupSet = BackupSet(BackupSetFields{.id = "s", .name = "Server set", .backupType = type}),
                 .startedAt = {},
                 .completedAt = {},
                 .files = {},
                 .includePaths = {},
                 .storagePrefix = std::nullopt,
                 .manifest = {},
                 .destinationIndex = std::nullopt};
  m.manifest = {{"type", type},
                {"databases", Json::array({{{"name", "Sales"},
                                            {"backup_type", "full"},
                                            {"chunk_hashes", Json::array({std::string(64, 'a')})}}})},
                {"instance", {{"connection_target", "SRV01"}}}};
  return m;
}

class ServerRestoreRoutingTest : public UiTest {};

TEST_F(ServerRestoreRoutingTest, EachTypeOpensItsPageOrSaysItIsMissing) {
  struct Case {
    std::string type;
    bool sqlPage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"sql", true, nullptr},
      {"hyperv", false, "Restore pages for this backup type are not in this build yet"},
      {"sysstate", false, "Restore pages for this backup type are not in this build yet"},
      {"bmr", false, "Restore pages for this backup type are not in this build yet"},
      {"SQL", false, nullptr},
      {"file", false, nullptr},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    presenter_.messages.clear();
    presenter_.pushedTitles.clear();
    openServerRestorePage(app().pages(), pointOfType(c.type));
    pump();
    EXPECT_EQ(presenter_.pushedTitles.size(), c.sqlPage ? 1 : 0);
    if (c.sqlPage) {
      auto* page = find<SqlRestoreScreen>(QStringLiteral("sqlRestore"));
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->restorePoint().key, pointOfType(c.type).key);
      EXPECT_EQ(presenter_.pushedTitles, QStringList{QStringLiteral("Restore Databases from Server set")});
      presenter_.closePage(page);
      pump();
    }
    if (c.message) {
      ASSERT_EQ(presenter_.messages.size(), 1u);
      EXPECT_EQ(presenter_.messages[0].text, QString::fromLatin1(c.message));
    } else {
      EXPECT_TRUE(presenter_.messages.empty());
    }
  }
}

TEST_F(ServerRestoreRoutingTest, OpeningTheSamePointAgainShowsAFreshPage) {
  startApp();
  const ManifestInfo point = pointOfType("sql");
  openServerRestorePage(app().pages(), point);
  pump();
  QPointer<SqlRestoreScreen> first = find<SqlRestoreScreen>(QStringLiteral("sqlRestore"));
  ASSERT_TRUE(first);
  auto* tick = first->findChild<QCheckBox*>(QStringLiteral("sqlRestore.db.0"));
  ASSERT_TRUE(tick && tick->isChecked());
  tick->setChecked(false);
  first->findChild<QCheckBox*>(QStringLiteral("sqlRestore.replace"))->setChecked(true);
  presenter_.closePage(first);
  pump();
  openServerRestorePage(app().pages(), point);
  pump();
  SqlRestoreScreen* second = nullptr;
  for (auto* p : app().window().findChildren<SqlRestoreScreen*>()) {
    if (p != first.data()) second = p;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->findChild<QCheckBox*>(QStringLiteral("sqlRestore.db.0"))->isChecked());
  EXPECT_FALSE(second->findChild<QCheckBox*>(QStringLiteral("sqlRestore.replace"))->isChecked());
}

}  // namespace
}  // namespace corvane::ui::testing
