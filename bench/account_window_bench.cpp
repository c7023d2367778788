// Figures of the sign-in page, on the offscreen platform over a real state
// on a scratch machine folder, signed out, against the account-backend
// stand-in on a loopback port (which also serves the captcha page):
//  - from the root choosing the sign-in page as its home to the page painted
//    (target 300 ms);
//  - from the page shown to the captcha page's "ready", the web engine's
//    start included (target 1.5 s);
//  - resident memory with the captcha's view loaded, above the same page
//    without a web engine (target 150 MB).
// Run: corvane_account_window_bench. Not a test: it prints figures. As root
// the engine's sandbox cannot start; this program switches it off for
// itself, the product never does.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "account_backend/account_backend_server.h"
#include "bench_scratch.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "ui/app/corvane_app.h"
#include "ui/app/page_host.h"
#include "ui/bridge/qt_event_loop.h"
#include "ui/captcha/turnstile_captcha.h"
#include "ui/captcha/web_view_module.h"
#include "ui/platform/clipboard.h"
#include "ui/platform/service_control.h"
#include "ui/platform/tray_host.h"
#include "ui/platform/url_opener.h"
#include "ui/theme/app_theme.h"
#include "window_seams.h"
#include "window_watch.h"

namespace {

using namespace corvane;
using namespace corvane::ui;

using bench::PaintWatch;
using bench::rssKb;

using bench::NoTray;
using bench::NoTask;

void spin(const std::function<bool()>& done, int seconds = 30) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  const bench::BenchScratch scratch("corvane-account-window-bench-");
  installDesktopDatabaseFactory();
  standin::AccountBackendOptions options;
  options.dbPath = (scratch.path() / "backend.db").string();
  options.apiKey = "bench-key";
  standin::AccountBackendServer server(options);
  server.start(0);
  server.setCaptcha(true, "manual");

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  AppTheme::apply(app);
  PaintWatch watch;
  app.installEventFilter(&watch);

  QtEventLoop loop;
  runtime::ThreadExecutor executor;
  LocalDb db;
  db.saveSetting("supabase_url", server.functionsUrl());
  db.saveSetting("supabase_anon_key", "bench-key");
  db.saveSetting("website_url", server.rootUrl());
  RunnerFactory runners;
  NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
  NoTray tray;
  NoTask task;
  XdgUrlOpener urls;
  QtClipboard clipboard;

  // Runs the root over a signed-out state with this web view; answers when
  // the sign-in page has painted, and (with an engine) when its captcha said
  // "ready".
  auto run = [&](WebViewFactory webView, bool waitReady) {
    AppStateDeps deps{.loop = loop, .clock = runtime::SystemClock::instance(), .executor = executor, .db = db,
                      .runners = runners, .notifications = notifications};
    CorvaneAppSeams ports{.tray = tray, .service = task, .urls = urls, .clipboard = clipboard,
                          .lockDataKey = [] {}, .endProcess = [] {}, .abandonProcess = [] {}};
    ports.account.webView = std::move(webView);
    auto root = std::make_unique<CorvaneApp>(
        std::make_unique<AppStateBridge>(loop, executor, std::make_unique<AppState>(std::move(deps))), ports);
    root->window().resize(1120, 720);
    root->start(false);
    spin([&] { return root->home() == Home::login; });
    QElapsedTimer shown;
    shown.start();
    watch.target = root->pageHost().home();
    watch.paints = 0;
    spin([&] { return watch.paints > 0; });
    const double paintMs = static_cast<double>(shown.nsecsElapsed()) / 1e6;
    double readyMs = -1;
    if (waitReady) {
      auto* captcha = root->window().findChild<TurnstileCaptcha*>(QStringLiteral("captcha"));
      bool ready = false;
      QObject::connect(captcha, &TurnstileCaptcha::pageReady, [&] { ready = true; });
      spin([&] { return ready; });
      readyMs = ready ? static_cast<double>(shown.nsecsElapsed()) / 1e6 : -1;
    }
    return std::make_tuple(std::move(root), paintMs, readyMs);
  };

  auto [plain, plainPaint, unused] = run({}, false);
  (void)unused;
  spin([] { return false; }, 1);
  const long plainKb = rssKb();
  std::printf("home chosen to painted sign-in page: %.0f ms (target 300)\n", plainPaint);
  plain.reset();
  if (QFileInfo::exists(defaultWebViewModulePath())) {
    auto [withEngine, enginePaint, readyMs] = run(webViewFromModule(), true);
    (void)enginePaint;
    if (readyMs < 0) std::printf("sign-in page shown to captcha ready: never (within 30 s)\n");
    else std::printf("sign-in page shown to captcha ready, engine start included: %.0f ms (target 1500)\n", readyMs);
    spin([] { return false; }, 1);
    std::printf("resident memory with the captcha loaded: %ld MB above the page without it (target 150)\n",
                (rssKb() - plainKb) / 1024);
    withEngine.reset();
  } else {
    std::printf("this build has no web engine: no captcha figures\n");
  }
  server.stop();
  return 0;
}
