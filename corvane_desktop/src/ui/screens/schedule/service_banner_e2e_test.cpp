// The Schedule page's background-task banner against the task-registry
// stand-in: Install and Start relaunch the real executable elevated (the
// stand-in plays the prompt and starts the runner), and the banner follows
// the registry's own answer to "Background scheduling active".
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QPushButton>

#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/platform/service_control.h"
#include "ui/screens/schedule/schedule_screen.h"
#include "ui/screens/schedule/service_banner.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {
namespace {

class ServiceBannerE2eTest : public ScreensOnSim<TaskSimLayer> {
 protected:
  void SetUp() override {
    ScreensOnSim::SetUp();
    WindowsServiceManager::Tools tools = WindowsServiceManager::systemTools();
    tools.executablePath = [exe = TaskSimLayer::buildBinary("corvane_desktop")] { return exe; };
    control_ = std::make_unique<SystemServiceControl>(std::function<void()>{}, tools);
    realService_ = control_.get();
  }
  BackgroundServiceBanner* openBanner() {
    app().mainShell()->select(navIndexOf(QStringLiteral("schedule")));
    pump();
    auto* page = qobject_cast<ScheduleScreen*>(app().mainShell()->currentPage());
    return page ? page->serviceBanner() : nullptr;
  }
  bool bannerReaches(BackgroundServiceBanner* banner, ServiceBannerState state) {
    return pumpUntil([&] { return banner->shown() == state && banner->actionButton()->isEnabled(); },
                     std::chrono::seconds(90));
  }

  std::unique_ptr<SystemServiceControl> control_;
};

TEST_F(ServiceBannerE2eTest, InstallThenStartMoveTheBannerToActive) {
  db_.saveSetting("service_install_offered", "1");
  useWorkerThreads();
  startApp();
  BackgroundServiceBanner* banner = openBanner();
  ASSERT_NE(banner, nullptr);
  appState().refreshServiceStatus();
  ASSERT_TRUE(bannerReaches(banner, ServiceBannerState::notInstalled));
  EXPECT_EQ(banner->titleText(), "Backups only run while the app is open");

  QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return banner->shown() == ServiceBannerState::active; }, std::chrono::seconds(90)))
      << banner->errorText().toStdString();
  EXPECT_EQ(banner->titleText(), "Background scheduling active");
  EXPECT_TRUE(banner->errorText().isEmpty());
  EXPECT_EQ(sim().processes().size(), 1u);  // the runner the task started
  shoot(&app().window(), QStringLiteral("schedule_e2e/service_installed"));

  // Stopped outside the window: the banner offers Start, which brings it back.
  ASSERT_TRUE(control_->requestElevatedStop().success);
  appState().refreshServiceStatus();
  ASSERT_TRUE(bannerReaches(banner, ServiceBannerState::stopped));
  EXPECT_EQ(banner->actionButton()->text(), "Start Service");
  QTest::mouseClick(banner->actionButton(), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return banner->shown() == ServiceBannerState::active; }, std::chrono::seconds(90)))
      << banner->errorText().toStdString();
  EXPECT_EQ(banner->titleText(), "Background scheduling active");
  EXPECT_EQ(sim().processes().size(), 1u);
}

}  // namespace
}  // namespace corvane::ui::testing
