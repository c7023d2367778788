// Opening a server restore point: each server type, compared exactly, pushes
// its restore page with that point, a fresh page each time; any other type
// opens nothing; closing the page shows the Restore page as it was.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include "ui/screens/restore/restore_test_fixture.h"
#include "ui/screens/restore/server_restore_routing.h"
#include "ui/screens/server_restore/bmr_restore_screen.h"
#include "ui/screens/server_restore/hyperv_restore_screen.h"
#include "ui/screens/server_restore/system_state_restore_screen.h"
#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

// One body serves every type, so the cases differ in the type alone and a page is picked by
// nothing else. The fields are named in the order of their declaration, as C++ requires of
// designated initializers.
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
  // Json::array() is spelled out for the lists, as a bare brace list of string-led pairs would
  // become an object. The database and its instance give the SQL page something to show.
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
  // "SQL" differs from a served type in case alone and shows that the comparison is exact; "file"
  // is a type with no server page.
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
    // The presenter gathers over the whole loop, so both records are emptied to count this case's
    // pushes and messages alone.
    presenter_.messages.clear();
    presenter_.pushedTitles.clear();
    openServerRestorePage(app().pages(), pointOfType(c.type));
    pump();
    EXPECT_EQ(presenter_.pushedTitles.size(), c.page ? 1 : 0);
    // Holds for the types that open nothing as well: they are passed over without a message.
    EXPECT_TRUE(presenter_.messages.empty());
    if (!c.page) continue;
    QWidget* page = nullptr;
    // A closed page may still be a child of the window until it is deleted, so the visible one is
    // taken.
    for (auto* w : app().window().findChildren<Page*>(QString::fromLatin1(c.page))) {
      if (w->isVisible()) page = w;
    }
    ASSERT_NE(page, nullptr);
    // The cast is null for the other three pages, so the key of the point is compared on the SQL
    // page.
    if (auto* sql = qobject_cast<SqlRestoreScreen*>(page)) {
      EXPECT_EQ(sql->restorePoint().key, pointOfType(c.type).key);
    }
    // Closed before the next round, so that each type is opened over the bare window.
    presenter_.closePage(page);
    pump();
  }
}

TEST_F(ServerRestoreRoutingTest, OpeningTheSamePointAgainShowsAFreshPage) {
  startApp();
  const ManifestInfo point = pointOfType("sql");
  openServerRestorePage(app().pages(), point);
  pump();
  // Closing may delete the page, and a QPointer then turns null where a plain pointer would
  // dangle.
  QPointer<SqlRestoreScreen> first = find<SqlRestoreScreen>(QStringLiteral("sqlRestore"));
  ASSERT_TRUE(first);
  auto* tick = first->findChild<QCheckBox*>(QStringLiteral("sqlRestore.db.0"));
  ASSERT_TRUE(tick && tick->isChecked());
  // Both boxes are set against their starting state, the database off and replace on, so a page
  // that was reused or had kept its choices would show it.
  tick->setChecked(false);
  first->findChild<QCheckBox*>(QStringLiteral("sqlRestore.replace"))->setChecked(true);
  presenter_.closePage(first);
  pump();
  openServerRestorePage(app().pages(), point);
  pump();
  SqlRestoreScreen* second = nullptr;
  for (auto* p : app().window().findChildren<SqlRestoreScreen*>()) {
    // Works whether or not the first page is gone: if it still exists it is skipped, and if it was
    // deleted data() is null and matches no child.
    if (p != first.data()) second = p;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->findChild<QCheckBox*>(QStringLiteral("sqlRestore.db.0"))->isChecked());
  EXPECT_FALSE(second->findChild<QCheckBox*>(QStringLiteral("sqlRestore.replace"))->isChecked());
}

class ServerRestoreRoutingFromSourceStep : public RestorePageTest {};

TEST_F(ServerRestoreRoutingFromSourceStep, ClosingAServerPageShowsTheSourceStepWithTheSameCards) {
  constexpr std::int64_t t0 = 1767225600000;
  constexpr std::int64_t hour = 3600000;
  struct Server {
    std::string type;
    Json body;
    const char* page;    // object name of the page the card opens
    const char* cancel;  // its Cancel button, which closes it
  };
  // Each body holds just a little content of its type; the type itself is added in the loop below.
  const std::vector<Server> servers = {
      {"hyperv", {{"vms", Json::array({{{"name", "Web"}, {"disks", Json::array({{{"size_bytes", 4096}}})}}})}},
       "screen.hypervRestore", "hypervRestore.cancel"},
      {"sql", {{"databases", Json::array({{{"name", "Sales"}, {"chunk_count", 1}, {"size_bytes", 2048}}})}},
       "sqlRestore", "sqlRestore.cancel"},
      {"sysstate", {{"files", Json::array({{{"size_bytes", 1023}}})}}, "screen.systemStateRestore", "sysstateRestore.cancel"},
      {"bmr", {{"files", Json::array({{{"size_bytes", 10}}})}}, "screen.bmrRestore", "bmrRestore.cancel"},
  };
  // Set "1" goes to d1, set "2" to d2 and so on, an hour apart, so every type gets a card of its
  // own that card(id, 0) can find.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    const BackupSet set = storeSet(id, servers[i].type + " set", {local("d" + id)});
    Json body = servers[i].body;
    body["type"] = servers[i].type;
    putManifest(folder("d" + id), set, t0 + static_cast<std::int64_t>(i) * hour, body);
  }
  // A file set beside the four server sets makes the five cards expected below.
  const BackupSet files = storeSet("9", "Docs", {local("d9")});
  putManifest(folder("d9"), files, t0 + 9 * hour, filesBody({{"Docs/a.txt", 1}}));
  openPage();
  // The pointers themselves are kept: showPoints() deletes its cards and builds new ones, so
  // finding the same pointers later stands for a step that was left alone.
  const std::vector<RestorePointCard*> before = cards();
  ASSERT_EQ(before.size(), 5u);
  std::vector<std::string> keys;
  for (const ManifestInfo& m : page_->restorePoints()) keys.push_back(m.key);

  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].type);
    // Pages of this name that exist before the press are noted, so that an earlier one is not
    // mistaken for the page the card pushes.
    const QList<Page*> open = app().window().findChildren<Page*>(QString::fromLatin1(servers[i].page));
    press(card(std::to_string(i + 1), 0)->action());
    Page* pushed = nullptr;
    for (Page* p : app().window().findChildren<Page*>(QString::fromLatin1(servers[i].page))) {
      if (!open.contains(p) && p->isVisible()) pushed = p;
    }
    ASSERT_NE(pushed, nullptr);
    EXPECT_FALSE(page_->isVisible()) << "the server page is shown above the Restore page";
    auto* cancel = pushed->findChild<QPushButton*>(QString::fromLatin1(servers[i].cancel));
    ASSERT_NE(cancel, nullptr);
    // Closes the page by its own Cancel button, where the tests above use the presenter, so the
    // button's path back is covered too.
    QTest::mouseClick(cancel, Qt::LeftButton);
    pump();
    // The Restore page as it was: the Source step, the same cards (not
    // rebuilt), the same restore points (not listed again).
    EXPECT_EQ(app().mainShell()->currentPage(), page_);
    EXPECT_TRUE(page_->isVisible());
    EXPECT_EQ(page_->step(), 0);
    EXPECT_FALSE(page_->loading());
    // Compares pointers in order, so a rebuilt or reordered set of cards fails even if it looks
    // the same.
    EXPECT_EQ(cards(), before);
    std::vector<std::string> after;
    for (const ManifestInfo& m : page_->restorePoints()) after.push_back(m.key);
    EXPECT_EQ(after, keys);
    EXPECT_TRUE(shown("restore.source"));
  }
}

}  // namespace
}  // namespace corvane::ui::testing
