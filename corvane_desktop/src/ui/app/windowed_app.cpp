#include "ui/app/windowed_app.h"

// Before any Qt header: it names a member "emit", which Qt defines as a keyword.
#include "services/update/update_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "runtime/debug_lines.h"
#include "services/app_state/production_seams.h"
#include "services/database/local_db.h"
#include "services/host_actions/power_actions.h"
#include "services/host_actions/process_priority.h"
#include "services/host_actions/xdg_autostart.h"
#include "services/jobs/runner_factory.h"
#include "services/keys/encryption_key_service.h"
#include "services/notifications/notifications_service.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/orchestration/interrupted_jobs.h"
#include "services/runtime/thread_executor.h"
#include "services/service_control/service_manager.h"
#include "ui/app/corvane_app.h"
#include "ui/app/logo_fetch.h"
#include "ui/bridge/qt_event_loop.h"
#include "ui/platform/clipboard.h"
#include "ui/platform/qt_tray_host.h"
#include "ui/platform/service_control.h"
#include "ui/platform/tray_notification_sink.h"
#include "ui/platform/url_opener.h"
#include "ui/theme/app_theme.h"
#include "ui/captcha/web_view_module.h"
#include "winhost/process_runner.h"

namespace corvane::ui {

namespace {

struct ServiceManagerProbe : ServiceStatusProbe {
  ServiceStatus status() override { return ServiceManager::status(); }
};

bool haveDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int runWindowedApp(int argc, char** argv, bool trayOnly) {
  // Without a display Qt would abort; say so and point at the command line.
  if (!haveDisplay()) {
    std::fprintf(stderr, "corvane: no display to show the window on; run `corvane help` for the command-line tool.\n");
    return 1;
  }
#ifdef CORVANE_HAVE_WEBENGINE
  // The captcha's web engine shares its GL contexts with the window's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Chromium refuses to start its sandbox for root and ends the whole
  // process when it tries. The engine shows only the captcha page of the
  // configured web site, so for root it runs without its sandbox.
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fprintf(stderr, "%s\n", kRootSandboxLine);
  }
#endif
  // The services' debug trails ("[RESTORE-DEBUG]", "[REPORT-DEBUG]") go to a
  // run log ("window-<ms>.log"), not to the terminal that started the window.
  DebugLineRunLog debugLog("window");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Corvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  AppTheme::apply(app);

  QtEventLoop loop;
  runtime::ThreadExecutor executor;
  LocalDb db;
  const RunnerFactory runners = defaultRunnerFactory();
  UpdateService updates(loop, executor, runtime::SystemClock::instance(), db);
  ServiceManagerProbe probe;
  RealProcessRunner processes;
  SystemPowerActionsService power(processes);
  XdgAutostartService autostart(defaultAutostartEntryPath(), QCoreApplication::applicationFilePath().toStdString());
  AppStateDeps deps{.loop = loop, .clock = runtime::SystemClock::instance(), .executor = executor, .db = db,
                    .runners = runners, .notifications = NotificationsService::instance()};
  deps.serviceManager = &probe;
  deps.powerActions = &power;
  deps.autostart = &autostart;
  deps.priorityScope = [](const std::function<void()>& run) { ProcessPriorityScope::run(run); };
  deps.updates = &updates;
  // The data key from the machine keystore and the connectivity test of the
  // built-in cloud storage (About → Cloud Storage, the restore wizard's row).
  deps.work = productionAppStateWork();
  auto bridge = std::make_unique<AppStateBridge>(loop, executor, std::make_unique<AppState>(std::move(deps)));

  QtTrayHost tray;
  // Notifications are the tray's balloons (the log while no icon exists);
  // tests of several processes collect them in CORVANE_NOTIFICATIONS_FILE.
  if (auto file = sinkFromEnvironment()) NotificationsService::instance().setSink(file);
  else NotificationsService::instance().setSink(std::make_shared<TrayNotificationSink>(tray, &app));
  struct SinkReset {
    ~SinkReset() { NotificationsService::instance().setSink(nullptr); }  // before the tray goes
  } sinkReset;
  // A stopped or removed runner ended without a word: its "running" rows read failed at once.
  SystemServiceControl service([] {
    LocalDb ownDb;
    for (const std::string& line : markInterruptedJobs(ownDb, std::chrono::system_clock::now()))
      qInfo().noquote() << "ServiceControl:" << QString::fromStdString(line);
  });
  XdgUrlOpener urls;
  QtClipboard clipboard;
  bool abandoned = false;
  auto transport = defaultHttpTransport();
  CorvaneAppSeams ports{.tray = tray,
                        .service = service,
                        .urls = urls,
                        .clipboard = clipboard,
                        .lockDataKey = [] { EncryptionKeyService::instance().lock(); },
                        .endProcess = [] { QCoreApplication::quit(); },
                        .abandonProcess = [&abandoned] {
                          abandoned = true;
                          QCoreApplication::quit();
                        },
                        .fetchLogo = [transport](const std::string& url) { return fetchLogoImage(*transport, url); },
                        .presenter = nullptr,
                        .trayIconDir = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/icons")};
  // Sign-in calls are not idempotent: SupabaseAuth's own transport, without retries.
  ports.account.auth = [&db](const AppSettings& settings) {
    const BackendEndpoint endpoint =
        BackendEndpoint::fromSettings(settings.supabaseUrl, db.getSetting("supabase_anon_key"), settings.websiteUrl);
    return std::make_shared<SupabaseAuth>(endpoint);
  };
#ifdef CORVANE_HAVE_WEBENGINE
  ports.account.webView = webViewFromModule();
#endif
  CorvaneApp corvane(std::move(bridge), std::move(ports));
  corvane.start(trayOnly);
  const int code = QApplication::exec();
  if (abandoned) {
    // A run still holds the state and a worker: nothing may be destroyed.
    corvane.abandonState();
    std::fflush(nullptr);
    _exit(code);
  }
  return code;
}

}  // namespace corvane::ui
