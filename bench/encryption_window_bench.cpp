// The encryption pages' figures of the window benchmark on their own
// (encryption_window_cases.h), on the offscreen platform over a real state
// on a scratch machine folder, signed in: the whole window benchmark takes
// many minutes and gigabytes; these run in seconds.
// Run: corvane_encryption_window_bench. Not a test: it prints figures.
#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>

#include "bench_scratch.h"
#include "encryption_window_cases.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "ui/app/corvane_app.h"
#include "ui/bridge/qt_event_loop.h"
#include "ui/platform/clipboard.h"
#include "ui/platform/service_control.h"
#include "ui/platform/tray_host.h"
#include "ui/platform/url_opener.h"
#include "ui/theme/app_theme.h"
#include "window_seams.h"

namespace {

using namespace corvane;
using namespace corvane::ui;

using bench::NoTray;
using bench::NoTask;

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const bench::BenchScratch scratch("corvane-encryption-window-bench-");
  installDesktopDatabaseFactory();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  AppTheme::apply(app);

  QtEventLoop loop;
  runtime::ThreadExecutor executor;
  LocalDb db;
  db.saveSetting("access_token", "bench-token");
  db.saveSetting("device_id", "0a1b2c3d-0000-4000-8000-00000000abcd");
  db.saveSetting("service_install_offered", "1");
  RunnerFactory runners;
  NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
  AppStateDeps deps{.loop = loop, .clock = runtime::SystemClock::instance(), .executor = executor, .db = db,
                    .runners = runners, .notifications = notifications};
  NoTray tray;
  NoTask task;
  XdgUrlOpener urls;
  QtClipboard clipboard;
  CorvaneApp root(std::make_unique<AppStateBridge>(loop, executor, std::make_unique<AppState>(std::move(deps))),
                  CorvaneAppSeams{.tray = tray, .service = task, .urls = urls, .clipboard = clipboard,
                                  .lockDataKey = [] {}, .endProcess = [] {}, .abandonProcess = [] {}});
  root.window().resize(1120, 720);
  root.start(false);
  bench_encryption::spinUntil([&root] { return root.mainShell() != nullptr; });
  bench_encryption::run(root.pages(), scratch.path());
  return 0;
}
