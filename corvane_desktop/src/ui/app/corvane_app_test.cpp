// The root's home rule and the main window's rail, dot and tray texts,
// driven through real widgets by object name over a real state.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QToolButton>

#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/page.h"
#include "ui/widgets/status_dot.h"

namespace corvane::ui::testing {
namespace {

// Adds nothing to UiTest: it only gives these tests their own suite name over the shared fixture.
class CorvaneAppTest : public UiTest {};

// Runs one table twice: first against the pure rule, then against a real root whose stored
// settings lead to the same home. The first row carries both a token and a device id, so it proves
// that an uninitialised state wins over complete credentials.
TEST_F(CorvaneAppTest, HomeRuleTable) {
  struct Case {
    bool initialized;
    const char* token;
    const char* device;
    Home home;
    const char* widget;
  };
  const std::vector<Case> cases = {
      {false, "token", "device", Home::splash, "splash"},
      {true, "", "", Home::login, "screen.login"},
      {true, "", "dev", Home::login, "screen.login"},
      {true, "tok", "", Home::login, "screen.login"},
      {true, "tok", "dev", Home::main, "mainShell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseHome(c.initialized, c.token, c.device), c.home) << c.token << "/" << c.device;
  }
  // The same rule over the real state and root: the stored settings choose.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.widget) + " " + c.token + "/" + c.device);
    // Only the sign-in rows write settings. The splash row needs none, because an uninitialised
    // state decides the home before the token or device id is looked at.
    if (c.initialized && c.home != Home::main) {
      // No backend and no refresh token: nothing restores the session or heals the device id.
      db_.saveSetting("supabase_url", "");
      db_.saveSetting("refresh_token", "");
      db_.saveSetting("access_token", c.token);
      db_.saveSetting("device_id", c.device);
    }
    if (c.home == Home::main) continue;  // the fixture's own session below
    // Unpumped: the initialisation start() posts has not run yet.
    startApp(makeState(c.initialized), false);
    EXPECT_EQ(app().home(), c.home);
    EXPECT_NE(find(QString::fromUtf8(c.widget)), nullptr);
    EXPECT_EQ(find(QStringLiteral("mainShell")), nullptr);
    // The root is destroyed and the loop run before the next row, so each row starts its own root
    // with nothing left over from the last one.
    app_.reset();
    pump();
  }
}

TEST_F(CorvaneAppTest, SignedInShowsTheMainWindowAndSigningOutSwapsInTheSignInPage) {
  startApp();
  ASSERT_EQ(app().home(), Home::main);
  // A QPointer becomes null when its object is deleted, so the check after the logout can see the
  // deletion without touching a dead widget.
  QPointer<MainShell> shell = app().mainShell();
  ASSERT_TRUE(shell);
  shoot(&app().window(), QStringLiteral("main/dashboard"));
  appState().logout();
  pump();
  EXPECT_TRUE(shell.isNull()) << "the old main window is deleted";
  EXPECT_EQ(app().home(), Home::login);
  EXPECT_NE(find(QStringLiteral("screen.login")), nullptr);
  shoot(&app().window(), QStringLiteral("login"));
}

TEST_F(CorvaneAppTest, SplashWhileTheStateInitialises) {
  startApp(makeState(false), false);
  // start() posted the initialisation: before the loop runs it, the splash shows.
  EXPECT_NE(find(QStringLiteral("splash")), nullptr);
  // Running the loop carries out the posted initialisation, and the fixture's own session then
  // leads to the main window rather than the sign-in page.
  pump();
  EXPECT_EQ(app().home(), Home::main);
}

// Builds the root by hand instead of through startApp() and takes the picture before the loop is
// pumped, so the home is still the splash. The process hooks are empty lambdas, so nothing here
// can end the test's own process.
TEST_F(CorvaneAppTest, SplashPicture) {
  auto state = makeState(false);
  auto bridge = std::make_unique<AppStateBridge>(loop_, executor_, std::move(state));
  CorvaneAppSeams ports{.tray = tray_, .service = service_, .urls = urls_, .clipboard = clipboard_,
                        .lockDataKey = [] {}, .endProcess = [] {}, .abandonProcess = [] {}};
  CorvaneApp root(std::move(bridge), std::move(ports));
  ASSERT_EQ(root.home(), Home::splash);
  shoot(&root.window(), QStringLiteral("splash"), QSize(1120, 720));
}

TEST_F(CorvaneAppTest, EveryRailItemShowsItsPageAndTheIndexIsClamped) {
  startApp();
  const auto items = buildNavItems();
  // Pins the count that the clamp check below relies on: with eight items the last index is 7, and
  // 8 is the first one out of range.
  ASSERT_EQ(items.size(), 8u);
  for (const auto& item : items) {
    click(QStringLiteral("nav.") + item.identifier);
    MainShell* shell = app().mainShell();
    ASSERT_NE(shell->currentPage(), nullptr);
    EXPECT_EQ(shell->currentPage()->objectName(), QStringLiteral("screen.") + item.identifier);
    // The button must be checked as well as the page swapped: the click goes through the rail's
    // signal to select(), which sets both.
    EXPECT_TRUE(find<QToolButton>(QStringLiteral("nav.") + item.identifier)->isChecked());
    EXPECT_FALSE(shell->currentPage()->accessibleName().isEmpty());
    shoot(&app().window(), QStringLiteral("rail/") + item.identifier);
  }
  // The loop ends on the last item, index 7, so the 0 read after select(8) comes from the clamp
  // and not from the index that was already there.
  app().mainShell()->select(8);
  EXPECT_EQ(app().mainShell()->selectedIndex(), 0);
  app().mainShell()->select(-1);
  EXPECT_EQ(app().mainShell()->selectedIndex(), 0);
}

TEST_F(CorvaneAppTest, RailButtonsHaveAccessibleNamesAndTabOrderTopToBottom) {
  startApp();
  const auto items = buildNavItems();
  // Stops one short of the end, as the last button has no following item to compare with. Writing
  // i + 1 < size also avoids the unsigned wrap that size - 1 would give on an empty list.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    auto* button = find<QToolButton>(QStringLiteral("nav.") + items[i].identifier);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), items[i].label);
    // nextInFocusChain() gives the directly following widget, so this also fails when some other
    // widget gets between two rail buttons.
    EXPECT_EQ(button->nextInFocusChain()->objectName(), QStringLiteral("nav.") + items[i + 1].identifier);
  }
}

// The idle dot says "up to date" only when every set of this machine holds
// a current point, as the Dashboard does; a set switched off after a failed
// run still needs attention.
TEST_F(CorvaneAppTest, IdleDotSaysUpToDateOnlyWhenItIs) {
  // Makes a set whose id doubles as its name, which is why the tooltip below quotes "Docs".
  // Without a status the set counts as never run.
  const auto set = [](const char* id, bool enabled, std::optional<std::string> last) {
    BackupSetFields f;
    f.id = id;
    f.name = id;
    f.enabled = enabled;
    f.lastRunStatus = std::move(last);
    f.scheduleType = "manual";  // never due: the scheduler leaves the last runs alone
    return BackupSet(f);
  };
  struct Case {
    const char* name;
    std::vector<BackupSet> sets;
    QColor colour;
    QString tooltip;
  };
  // In the second row one good set does not hide the failed one: Mail completed, yet the dot warns
  // about Docs. In the third row Docs is switched off as well, but its last run completed, so the
  // dot stays green.
  const std::vector<Case> cases = {
      {"no set", {}, AppTheme::muted(), QStringLiteral("Idle — no backup set of this machine")},
      {"a failed set switched off", {set("Docs", false, "failed"), set("Mail", true, "completed")},
       AppTheme::warning(), QStringLiteral("Idle — \"Docs\" failed its last run and is switched off")},
      {"every set completed", {set("Docs", false, "completed"), set("Mail", true, "completed")}, AppTheme::success(),
       QStringLiteral("Idle — all backups up to date")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // db_ outlives each root, so the sets of the row before are deleted first. The new ones are
    // stored before startApp(), so that the dot is already right after startup, with no later
    // change of the state.
    for (const BackupSet& s : db_.getBackupSets()) db_.deleteBackupSet(s.id());
    for (const BackupSet& s : c.sets) db_.saveBackupSet(s);
    startApp();
    auto* dot = find<StatusDot>(QStringLiteral("shell.statusDot"));
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->colour(), c.colour);
    EXPECT_EQ(dot->toolTip(), c.tooltip);
    app_.reset();
    pump();
  }
}

// The main window creates the tray from a task it posts at its first show, so this passes only if
// startApp() both shows the window and runs the loop.
TEST_F(CorvaneAppTest, TrayComesUpAfterTheFirstFrameWithItsMenu) {
  startApp();
  ASSERT_TRUE(tray_.exists());
  EXPECT_EQ(tray_.tooltip, QStringLiteral("Corvane — Idle"));
  EXPECT_EQ(tray_.texts(), QStringList({"Open", "-", "Backup", "Backup and Logoff", "Backup and Restart",
                                        "Backup and Shutdown", "Backup and Standby", "Backup and Hibernate", "-",
                                        "Help", "Stop Running Backup", "-", "Exit"}));
  // An empty submenu is not left blank: it holds one disabled entry that gives the reason.
  EXPECT_EQ(tray_.texts("Backup"), QStringList({"(disabled) No backup sets configured"}));
  EXPECT_EQ(tray_.texts("Stop Running Backup"), QStringList({"(disabled) No backup is running"}));
}

TEST_F(CorvaneAppTest, TrayHelpShowsTheWindowOnSettings) {
  startApp();
  // Hidden first, so that the visibility checked below can only come from the Help handler.
  app().window().hide();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Help")));
  pump();
  EXPECT_TRUE(app().window().isVisible());
  EXPECT_EQ(app().mainShell()->currentPage()->objectName(), QStringLiteral("screen.settings"));
}

// The tray outlives the main window. After a logout there is no shell to select Settings on, so
// Help must still bring up the window, with the sign-in page in it.
TEST_F(CorvaneAppTest, TrayHandlersWithoutAMainWindowShowTheSignInPage) {
  startApp();
  appState().logout();
  pump();
  app().window().hide();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Help")));
  pump();
  EXPECT_TRUE(app().window().isVisible());
  EXPECT_NE(find(QStringLiteral("screen.login")), nullptr);
}

}  // namespace
}  // namespace corvane::ui::testing
