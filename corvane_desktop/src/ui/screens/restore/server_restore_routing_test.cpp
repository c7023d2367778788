// Opening a server restore point: each server type, compared exactly, pushes
// its restore page with that point, a fresh page each time; any other type
// opens nothing.
#include <QtWidgets/QCheckBox>

#include "ui/screens/restore/server_restore_routing.h"
#include "ui/screens/server_restore/bmr_restore_screen.h"
#include "ui/screens/server_restore/hyperv_restore_screen.h"
#include "ui/screens/server_restore/system_state_restore_screen.h"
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

TEST_F(ServerRestoreRoutingTest, EachTypeOpensItsPageWithThePoint) {
  struct Case {
    std::string type;
    const char* page;  // object name of the page pushed; none: nothing opens
  };
  const std::vector<Case> cases = {
      {"sql", "sqlRestore"},
      {"hyperv", "screen.hypervRestore"},
      {"sysstate", "screen.systemStateRestore"},
      {"bmr", "screen.bmrRestore"},
      {"SQL", nullptr},
      {"file", nullptr},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    presenter_.messages.clear();
    presenter_.pushedTitles.clear();
    openServerRestorePage(app().pages(), pointOfType(c.type));
    pump();
    EXPECT_EQ(presenter_.pushedTitles.size(), c.page ? 1 : 0);
    EXPECT_TRUE(presenter_.messages.empty());
    if (!c.page) continue;
    QWidget* page = nullptr;
    for (auto* w : app().window().findChildren<Page*>(QString::fromLatin1(c.page))) {
      if (w->isVisible()) page = w;
    }
    ASSERT_NE(page, nullptr);
    if (auto* sql = qobject_cast<SqlRestoreScreen*>(page)) {
      EXPECT_EQ(sql->restorePoint().key, pointOfType(c.type).key);
    }
    presenter_.closePage(page);
    pump();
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
