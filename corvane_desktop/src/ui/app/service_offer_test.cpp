// The one-time offer of the background task after the main window's first
// frame, in virtual time.
#include <gtest/gtest.h>

#include "ui/screens/schedule/service_banner.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

// The two helpers look at opposite ends of the flow: the flag as stored in the database, and the
// dialogs the presenter has recorded.
class ServiceOfferTest : public UiTest {
 protected:
  // A setting that was never saved reads as an empty string and so counts as not offered.
  bool offered() { return db_.getSetting("service_install_offered").value_or("") == "1"; }
  // Counts by object name, so other dialogs in the journal don't disturb the result. Closed
  // dialogs stay in the journal and are counted too.
  int offersShown() {
    return static_cast<int>(std::count_if(presenter_.journal.begin(), presenter_.journal.end(),
                                          [](const DialogRecord& d) { return d.objectName == "serviceOffer"; }));
  }
};

TEST_F(ServiceOfferTest, ShowsAfter800MsAndInstallReportsTheOutcomeColour) {
  struct Case {
    ServiceResult result;
    MessageKind kind;
    const char* shot;
  };
  const std::vector<Case> cases = {{ServiceResult::ok("Background service installed"), MessageKind::success, "ok"},
                                   {ServiceResult::warn("Installed; start it from Settings"), MessageKind::warning, "warning"},
                                   {ServiceResult::error("Administrator permission was declined"), MessageKind::error, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    // The pass before stored "1", which would stop this one at the settings gate.
    db_.saveSetting("service_install_offered", "0");
    presenter_.journal.clear();
    presenter_.messages.clear();
    service_.installResult = c.result;
    // An install can leave the fake service reporting an installed task, and then only the flag
    // would be stored; this puts it back so that each pass reaches the dialog.
    service_.current = ServiceStatus{.installed = false, .state = "not_installed", .message = std::nullopt};
    presenter_.setShotPrefix(QStringLiteral("offer"));
    startApp();
    // 799 ms shows nothing and one more millisecond shows the dialog, which pins the wait to
    // exactly 800 ms.
    advance(std::chrono::milliseconds(799));
    EXPECT_EQ(offersShown(), 0);
    advance(std::chrono::milliseconds(1));
    ASSERT_EQ(offersShown(), 1);
    presenter_.setShotPrefix({});
    const DialogRecord& d = presenter_.journal.back();
    EXPECT_EQ(d.title, QStringLiteral("Set up background service?"));
    EXPECT_EQ(d.buttons, QStringList({"Skip for now", "Install Service"}));
#ifdef _WIN32
    EXPECT_TRUE(d.labels.contains(QStringLiteral("You will be prompted to grant administrator access.")));
#else
    // What this machine needs, not another system's prompt.
    EXPECT_TRUE(d.labels.contains(serviceInstallNeeds()));
    for (const QString& label : d.labels) EXPECT_FALSE(label.contains(QStringLiteral("prompted"))) << label.toStdString();
#endif
    EXPECT_TRUE(presenter_.pressEscape());
    EXPECT_NE(presenter_.current(), nullptr) << "Escape decides nothing";
    ASSERT_TRUE(presenter_.press(QStringLiteral("Install Service")));
    pump();
    EXPECT_TRUE(offered());
    ASSERT_EQ(presenter_.messages.size(), 1u);
    EXPECT_EQ(presenter_.messages[0].text, QString::fromStdString(c.result.message));
    EXPECT_EQ(presenter_.messages[0].kind, c.kind);
    EXPECT_EQ(presenter_.messages[0].duration, std::chrono::seconds(5));
    // The app is torn down before the next pass starts another one on the same database and fakes.
    app_.reset();
    pump();
  }
  // The counter isn't reset between passes: three cases with one install request each, the failing
  // one included.
  EXPECT_EQ(service_.installs, 3);
}

// The journal isn't cleared between the two starts, so a count of 1 at the end means that the
// second start added no offer.
TEST_F(ServiceOfferTest, SkipStoresTheFlagAndTheOfferNeverComesBack) {
  startApp();
  advance(std::chrono::milliseconds(800));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Skip for now")));
  pump();
  EXPECT_TRUE(offered());
  EXPECT_EQ(service_.installs, 0);
  app_.reset();
  startApp();
  advance(std::chrono::seconds(5));
  EXPECT_EQ(offersShown(), 1);
}

// Two seconds is well past the 800 ms wait, so a count of 0 means the offer was dropped and not
// merely pending.
TEST_F(ServiceOfferTest, AnInstalledTaskOnlyStoresTheFlag) {
  service_.current = ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  startApp();
  advance(std::chrono::seconds(2));
  EXPECT_EQ(offersShown(), 0);
  EXPECT_TRUE(offered());
}

// The schedule page is opened before the offer appears, so its banner has already shown
// notInstalled and can turn active only through the status refresh after the install.
TEST_F(ServiceOfferTest, AnInstallFromTheOfferIsWhatTheSchedulePageShows) {
  startApp();
  click(QStringLiteral("nav.schedule"));
  pump();
  auto* banner = find<BackgroundServiceBanner>(QStringLiteral("schedule.service"));
  ASSERT_NE(banner, nullptr);
  ASSERT_EQ(banner->shown(), ServiceBannerState::notInstalled);
  advance(std::chrono::milliseconds(800));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Install Service")));
  pump();
  EXPECT_EQ(service_.installs, 1);
  ASSERT_TRUE(appState().serviceStatus().has_value());
  EXPECT_TRUE(appState().serviceStatus()->installed);
  EXPECT_EQ(appState().serviceStatus()->state, "running");
  EXPECT_EQ(banner->shown(), ServiceBannerState::active) << "the page knows the task it just installed";
  shoot(&app().window(), QStringLiteral("offer/schedule_after_install"));
}

// Logging out at 400 ms removes the shell halfway through the wait. The flag stays unset because
// only an installed status or an answer stores it, so a later sign-in can still offer.
TEST_F(ServiceOfferTest, SkippedWhenTheMainWindowIsGoneWithinTheWait) {
  startApp();
  advance(std::chrono::milliseconds(400));
  appState().logout();
  pump();
  advance(std::chrono::seconds(2));
  EXPECT_EQ(offersShown(), 0);
  EXPECT_FALSE(offered());
}

}  // namespace
}  // namespace corvane::ui::testing
