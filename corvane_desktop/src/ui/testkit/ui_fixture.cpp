#include "ui/testkit/ui_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>

#include <algorithm>
#include <thread>

namespace corvane::ui::testing {

void UiTest::TearDown() {
  if (app_) {
    // As at sign-out: no scheduled run may start once the teardown began
    // (a pass still reading on the database lane would otherwise start
    // one from the loop after the workers are gone).
    appState().scheduler().stop();
    if (threads_) {
      // Runs still open end first (cancelled), and the workers finish what
      // they hold (a run's report) before the state goes.
      // A run counts until its report was handed on (its last notification
      // reaches the executor), so wait on that, not on the list of jobs.
      for (const auto& job : appState().activeJobs()) appState().cancelBackup(job.backupSetId());
      pumpUntil([this] { return appState().runningCount() == 0; });
      threads_.reset();
      pump();
    }
    app_.reset();
    loop_.runUntilIdle();
    QCoreApplication::processEvents();
  }
  threads_.reset();
  loop_.runUntilIdle();
  AppStateStandinTest::TearDown();
}

std::unique_ptr<AppState> UiTest::makeState(bool initialize) {
  runtime::Executor& executor = threads_ ? static_cast<runtime::Executor&>(*threads_) : executor_;
  AppStateDeps deps{.loop = loop_, .clock = clock_, .executor = executor, .db = db_, .runners = runners_,
                    .notifications = *notifications_};
  deps.apiClientFactory = [this](const AppSettings&, LocalDb&, BackupApiClientOptions callbacks) {
    return client(std::move(callbacks));
  };
  deps.work = work_;
  deps.buildBackend = buildBackend_;
  deps.host.deviceName = "PC-01";
  deps.serviceManager = &probe_;
  deps.powerActions = powerActions_;
  if (adjustDeps_) adjustDeps_(deps);
  auto state = std::make_unique<AppState>(std::move(deps));
  if (initialize) {
    state->initialize();
    loop_.runUntilIdle();
  }
  return state;
}

CorvaneApp& UiTest::startApp(std::unique_ptr<AppState> state, bool pumped) {
  if (!state) state = makeState();
  runtime::Executor& executor = threads_ ? static_cast<runtime::Executor&>(*threads_) : executor_;
  auto bridge = std::make_unique<AppStateBridge>(loop_, executor, std::move(state));
  CorvaneAppSeams ports{.tray = tray_,
                        .service = realService_ ? *realService_ : static_cast<ServiceControl&>(service_),
                        .urls = urls_,
                        .clipboard = clipboard_,
                        .lockDataKey = [this] { ++keyLocks_; },
                        .endProcess = [this] { ++processEnds_; },
                        .abandonProcess = [this] { ++processAbandons_; },
                        .fetchLogo = {},
                        .presenter = &presenter_,
                        .trayIconDir = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/icons"),
                        .account = accountPorts_};
  app_ = std::make_unique<CorvaneApp>(std::move(bridge), std::move(ports));
  presenter_.setWindow(&app_->window());
  presenter_.setForward(&app_->windowPresenter());
  app_->window().resize(1120, 720);
  app_->start(false);
  if (pumped) pump();
  return *app_;
}

void UiTest::pump() {
  for (int i = 0; i < 50; ++i) {
    const int ran = loop_.runUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (ran == 0 && loop_.runUntilIdle() == 0) break;
  }
}

void UiTest::advance(std::chrono::milliseconds d) {
  loop_.advance(d);
  pump();
}

void UiTest::useWorkerThreads() { threads_ = std::make_unique<runtime::ThreadExecutor>(8); }

bool UiTest::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  constexpr std::chrono::milliseconds kLeastPatience = std::chrono::minutes(2);
  const auto end = std::chrono::steady_clock::now() + std::max(deadline, kLeastPatience);
  for (;;) {
    pump();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void UiTest::click(const QString& objectName) {
  auto* button = find<QAbstractButton>(objectName);
  ASSERT_NE(button, nullptr) << objectName.toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
  pump();
}

}  // namespace corvane::ui::testing
