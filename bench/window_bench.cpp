// Figures of the window, on the offscreen platform over a real state on a
// scratch machine folder:
//  - from process start (the start time the kernel records) to the painted
//    splash, without the time the benchmark spends writing its database
//    (which is told apart); data only later cases use is made after the
//    window's figures;
//  - to the painted main window, signed in, with 50 backup sets and 50 job
//    rows in the database;
//  - a rail switch to its painted page (median and worst of 50);
//  - 1,000 status badges brought up to date and repainted after one
//    changed() of the bridge (median and worst of 20);
//  - the deletion of a backup set with its stored data, 100,000 objects on a
//    local destination: how long it takes and the longest the GUI thread's
//    loop went without answering meanwhile (a 5-ms timer's worst lateness);
//  - with 200 sets, a tray status update: the menu model rebuilt and drawn
//    into a QMenu, as a right-click waits for it (median of 100);
//  - the About page from its selection to painted (median and worst of 20);
//  - a 200 MB update download from the update-server stand-in shown in the
//    update progress dialog: the loop's worst lateness meanwhile (a 5-ms
//    timer) and the shortest time between two redraws of its bar;
//  - the Reports page: a search keystroke over 500 reports, a detail with a
//    100,000-entry file log, the usage report with 31 days
//    (reports_window_cases.h);
//  - the Files tab with 500 sets, ten job cards on a progress tick and the
//    set editor on 50 folders; with 1,000 sets, scroll to the last set and
//    the memory after scrolling to the end and back (files_tab_bench.h);
//  - the Backup page's three tabs switched, each page built anew, and the
//    AI Assets tab with ten candidates repainted (backup_tabs_bench.h);
//  - the Backup Encryption page from push to painted condition, the longest
//    gap between painted frames during an unlock at the set-up's Argon2id
//    costs, and the audit log with 200 entries painted and scrolled
//    (encryption_window_cases.h);
//  - the Server Backup tab with 200 server sets over 300 host VMs, the
//    Hyper-V wizard's VM step with 300 VMs and a sonar frame
//    (server_backup_bench.h; the state's capability probe is its host);
//  - the Restore page: 500 restore points of 100 sets listed as cards, a
//    restore point of 100,000 files opened on Select Files, its root marked
//    and a folder of 1,000 files scrolled, and a folder restore of 2 GiB
//    through the page against the restore runner alone
//    (restore_window_cases.h);
//  - the SQL Server restore page over 500 restore points, and a 4 GiB
//    Hyper-V disk restored through its page against the runner alone
//    (server_restore_window_cases.h);
//  - every page and tab opened 20 times over with 1,000 sets, 10,000 job
//    rows and 300 VMs: resident memory beside the idle main window's
//    (churn_window_case.h);
//  - the idle main window after [seconds] (default 60): resident memory and
//    the timer events the GUI thread woke for, against the state's own
//    timers.
// Run: corvane_window_bench [seconds] [backup-tabs]
//        [--only restore | --only server-backup | --only pages | --only encryption | --only badges
//         | --only files-tab]
//        [--restore-mib M] [--hyperv-mib M] [--rounds N] [--churn-rounds N]
// "--only restore" runs the Restore page's and the server restore pages'
// cases alone, "--only badges" the 1,000 badges, "--only files-tab" the Files tab's (with the scroll to
// the last of 1,000 sets), "--only server-backup" the Server Backup tab's, "--only
// encryption" the encryption pages', "--only
// pages" the rail switch, the Dashboard, history and Schedule pages, the
// Backup page's tabs, a rail switch again and the page churn, all with the
// 1,000 more sets of the pages case; --churn-rounds sets the churn's rounds
// (default 20); --restore-mib and --hyperv-mib set the sizes of the two
// restore runs (default 2048 and 4096; e.g. 256 for a quick run), --rounds
// their rounds (default 5). Not a test: it prints figures.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtWidgets/QGridLayout>
#include <QtCore/QEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "backup_tabs_bench.h"
#include "bench_flags.h"
#include "bench_scratch.h"
#include "churn_window_case.h"
#include "encryption_window_cases.h"
#include "files_tab_bench.h"
#include "pages_window_cases.h"
#include "reports_window_cases.h"
#include "restore_window_cases.h"
#include "server_backup_bench.h"
#include "server_restore_window_cases.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/thread_executor.h"
#include "ui/app/corvane_app.h"
#include "ui/app/main_shell.h"
#include "ui/app/page_host.h"
#include "ui/app/tray_service.h"
#include "ui/bridge/qt_event_loop.h"
#include "ui/platform/clipboard.h"
#include "ui/platform/qt_tray_host.h"
#include "ui/platform/service_control.h"
#include "ui/platform/tray_host.h"
#include "ui/platform/url_opener.h"
#include "ui/screens/dashboard/update_progress_dialog.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/page.h"
#include "ui/widgets/status_badge.h"
#include "update_server/update_server.h"
#include "window_seams.h"
#include "window_watch.h"
#include <QtWidgets/QProgressBar>

namespace {

using namespace corvane;
using namespace corvane::ui;

// Milliseconds since the kernel started this process.
double msSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  const double startTicks = std::stod(fields.at(19));  // field 22 of the whole line
  std::ifstream uptime("/proc/uptime");
  double up = 0;
  uptime >> up;
  return (up - startTicks / static_cast<double>(sysconf(_SC_CLK_TCK))) * 1000.0;
}

using bench::rssKb;
// Counts the paint events a widget gets and the timer events of the thread.
using Watch = bench::PaintWatch;

void waitForPaint(Watch& watch, QWidget* w) {
  watch.target = w;
  watch.paints = 0;
  while (watch.paints == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

using bench::NoTray;

// A notification area that builds the real QMenu for every menu it gets
// (the offscreen platform has no tray for QSystemTrayIcon).
struct MenuOnlyTray : TrayHost {
  std::unique_ptr<QMenu> menu;
  bool create(const QIcon&, const QString&) override { return true; }
  bool exists() const override { return true; }
  void setIcon(const QIcon&) override {}
  void setToolTip(const QString&) override {}
  void setMenu(const std::vector<TrayMenuItem>& items) override {
    auto fresh = std::make_unique<QMenu>();
    fillTrayMenu(fresh.get(), items);
    menu = std::move(fresh);
  }
  void showMessage(const QString&, const QString&) override {}
  void setOnActivated(std::function<void()>) override {}
  void destroy() override {}
};

struct InstalledTask : ServiceControl {
  ServiceStatus status() override { return {true, "running", std::nullopt}; }
  ServiceResult requestElevatedInstall() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedUninstall() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedStart() override { return ServiceResult::ok(""); }
  ServiceResult requestElevatedStop() override { return ServiceResult::ok(""); }
};

constexpr const char* kWipedSet = "set-wiped";
constexpr int kWipedObjects = 100000;

// The stored data of a set as many small objects (empty files: only their
// number matters to the clean-up).
void storeObjects(const std::filesystem::path& dest, const std::string& prefixId) {
  const std::filesystem::path root = dest / "users" / prefixId / "sets" / kWipedSet / "packs";
  for (int dir = 0; dir < 100; ++dir) {
    const std::filesystem::path folder = root / std::to_string(dir);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kWipedObjects / 100; ++i) std::ofstream(folder / (std::to_string(i) + ".pack"));
  }
}

void benchBadges(AppStateBridge& bridge) {
  QWidget host;
  auto* grid = new QGridLayout(&host);
  std::vector<StatusBadge*> badges;
  for (int i = 0; i < 1000; ++i) {
    badges.push_back(new StatusBadge(QStringLiteral("running")));
    grid->addWidget(badges.back(), i / 20, i % 20);
  }
  host.resize(2000, 1400);
  host.show();
  QCoreApplication::processEvents();
  QObject::connect(&bridge, &AppStateBridge::changed, &host, [&] {
    for (auto* b : badges) b->setStatus(b->status() == QLatin1String("running") ? QStringLiteral("completed")
                                                                             : QStringLiteral("running"));
  });
  std::vector<double> times, updates;
  for (int round = 0; round < 20; ++round) {
    QElapsedTimer t;
    t.start();
    emit bridge.changed(StateAreas::all());
    updates.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    host.repaint();
    times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  std::sort(updates.begin(), updates.end());
  std::vector<double> still;
  for (int round = 0; round < 20; ++round) {
    QElapsedTimer t;
    t.start();
    host.repaint();
    still.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(still.begin(), still.end());
  std::printf("  of which the update: median %.1f ms; a repaint with nothing changed: median %.1f ms\n", updates[10],
              still[10]);
  std::printf("1,000 badges updated and repainted after one changed(): median %.1f ms, worst %.1f ms (target 10)\n",
              times[10], times.back());
}

void benchWipe(AppState& state, const std::filesystem::path& dest) {
  bool done = false;
  BackupSetCleanupReport report;
  QElapsedTimer total;
  total.start();
  state.removeBackupSetWithCleanup(kWipedSet, {.wipeBackupData = true},
                                   [&](std::exception_ptr, const BackupSetCleanupReport& r) {
                                     report = r;
                                     done = true;
                                   });
  QElapsedTimer tick;
  tick.start();
  qint64 worst = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    worst = std::max(worst, tick.restart() - 5);
  });
  timer.start(5);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  timer.stop();
  std::printf("wipe of %lld stored objects on a local destination: %lld ms (%zu failed steps), the loop late by "
              "%lld ms at worst (target 50)\n",
              static_cast<long long>(report.objectsDeleted), static_cast<long long>(total.elapsed()),
              report.errors.size(), static_cast<long long>(worst));
  (void)dest;
}

void seed(LocalDb& db, const std::filesystem::path& wipeDest) {
  db.saveSetting("access_token", "bench-token");
  db.saveSetting("device_id", "0a1b2c3d-0000-4000-8000-00000000abcd");
  db.saveSetting("service_install_offered", "1");
  for (int i = 0; i < 50; ++i) {
    BackupSetFields f;
    f.id = "set-" + std::to_string(i);
    f.name = "Set " + std::to_string(i);
    f.scheduleType = "manual";
    f.includePaths = {"/tmp"};
    f.destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/bench-dest")};
    db.saveBackupSet(BackupSet(f));
    BackupJobFields j;
    j.id = "job-" + std::to_string(i);
    j.backupSetId = f.id;
    j.backupSetName = f.name;
    j.jobType = "backup";
    j.status = "completed";
    j.startedAt = IsoTime::localNow();
    j.completedAt = IsoTime::localNow();
    db.saveBackupJob(BackupJob(j));
  }
  BackupSetFields wiped;
  wiped.id = kWipedSet;
  wiped.name = "Wiped";
  wiped.scheduleType = "manual";
  wiped.includePaths = {"/tmp"};
  wiped.destinations = {DestinationConfig(BackupDestination::localPc, wipeDest.string())};
  db.saveBackupSet(BackupSet(wiped));
}

// A tray status update with 200 sets: the model rebuilt and drawn into a QMenu.
void benchTray(AppStateBridge& bridge) {
  MenuOnlyTray menuTray;
  TrayService trayService(menuTray, bridge, QString());
  std::vector<TrayBackupSet> sets;
  for (int i = 0; i < 200; ++i) {
    sets.push_back({"set-" + std::to_string(i), QStringLiteral("Backup set %1 & more").arg(i), i % 7 != 0, i % 11 == 0});
  }
  TrayHandlers handlers;
  handlers.sets = [&sets] { return sets; };
  handlers.backup = [](const std::string&, PowerAction, std::function<void()> done) { done(); };
  handlers.stop = [](const std::string&, std::function<void()> done) { done(); };
  trayService.initialize(std::move(handlers));
  std::vector<double> rebuilds;
  for (int i = 0; i < 100; ++i) {
    QElapsedTimer t;
    t.start();
    trayService.updateStatus(i % 2 == 0, std::nullopt, false);
    rebuilds.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  trayService.dispose();
  std::sort(rebuilds.begin(), rebuilds.end());
  std::printf("tray status update with 200 sets (menu model and QMenu): median %.2f ms, worst %.2f ms (target 10)\n",
              rebuilds[50], rebuilds.back());
}

}  // namespace

// Rail switches to painted pages (median and worst of 50). The selections
// come from outside any event: the replaced page's deferred deletion is
// delivered as the loop delivers it after a click.
void benchRailSwitch(MainShell& shell, Watch& watch, const char* with) {
  std::vector<double> switches;
  double worst = 0;
  QString worstPage;
  for (int i = 0; i < 50; ++i) {
    QElapsedTimer t;
    t.start();
    shell.select((i % 7) + 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(watch, shell.currentPage());
    switches.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    if (switches.back() > worst) {
      worst = switches.back();
      worstPage = shell.currentPage()->objectName();
    }
  }
  std::sort(switches.begin(), switches.end());
  std::printf("rail switch to painted page (%s): median %.1f ms, worst %.1f ms (%s) (target 100)\n", with,
              switches[25], switches.back(), qPrintable(worstPage));
}

void benchAbout(MainShell& shell, Watch& watch) {
  int about = -1;
  for (int i = 0; i < 12 && about < 0; ++i) {
    shell.select(i);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(watch, shell.currentPage());
    if (shell.currentPage()->objectName() == QStringLiteral("screen.about")) about = i;
  }
  if (about < 0) return;
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    shell.select(1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(watch, shell.currentPage());
    QElapsedTimer t;
    t.start();
    shell.select(about);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    waitForPaint(watch, shell.currentPage());
    times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  std::printf("About page from selection to painted: median %.1f ms, worst %.1f ms (target 150)\n", times[10],
              times.back());
}

// Counts the redraws of the progress dialog's bar with their times.
struct BarWatch : QObject {
  QWidget* bar = nullptr;
  std::vector<qint64> paints;
  QElapsedTimer clock;
  int lastValue = -2;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o == bar) {
      const int value = static_cast<QProgressBar*>(bar)->value();
      // A redraw with a new value inside the counting phase (the busy bar
      // of the phase before it reads -1 and is not counted).
      if (value != lastValue && value >= 0) paints.push_back(clock.elapsed());
      lastValue = value;
    }
    return false;
  }
};

void benchUpdateDownload(PageContext& pages, const std::filesystem::path& home) {
  corvane::standin::UpdateServer server;
  server.start();
  const std::int64_t size = 200LL * 1024 * 1024;
  server.setDownload("/big.tar.gz", {std::string(static_cast<std::size_t>(size), 'u'),
                                     corvane::standin::UpdateDownload::Mode::withLength, 200, 64 * 1024, 0});
  std::filesystem::create_directories(home / "Downloads");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  UpdateInfo info;
  info.latestVersion = "9.9.9";
  info.currentVersion = "1.27.3";
  info.installType = InstallType::linuxTarGz;
  info.downloadUrl = server.baseUrl() + "/big.tar.gz";
  info.downloadSizeBytes = size;
  auto* dialog = new UpdateProgressDialog(pages, info, {});
  BarWatch bars;
  bars.bar = dialog->bar();
  bars.clock.start();
  qApp->installEventFilter(&bars);
  dialog->show();
  QElapsedTimer total;
  total.start();
  dialog->start();
  QElapsedTimer tick;
  tick.start();
  qint64 worst = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] { worst = std::max(worst, tick.restart() - 5); });
  timer.start(5);
  while (dialog->progress().phase != UpdatePhase::done && dialog->progress().phase != UpdatePhase::error &&
         total.elapsed() < 300000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  timer.stop();
  qApp->removeEventFilter(&bars);
  qint64 shortest = -1;
  for (std::size_t i = 1; i < bars.paints.size(); ++i) {
    const qint64 gap = bars.paints[i] - bars.paints[i - 1];
    if (shortest < 0 || gap < shortest) shortest = gap;
  }
  std::printf("200 MB update download in the progress dialog: %lld ms (%s), the loop late by %lld ms at worst "
              "(target 50); %zu bar redraws, at least %lld ms apart (target 100)\n",
              static_cast<long long>(total.elapsed()), updatePhaseName(dialog->progress().phase).c_str(),
              static_cast<long long>(worst), bars.paints.size(), static_cast<long long>(shortest));
  delete dialog;
  server.stop();
  ::setenv("HOME", oldHome.c_str(), 1);
}

// A size flag's value in MiB, as bytes; refuses 0.
std::uint64_t mebibytes(const std::string& value) {
  const std::uint64_t mib = std::stoull(value);
  if (mib == 0) throw std::invalid_argument(value);
  return mib << 20;
}

int main(int argc, char** argv) {
  // The positional words first ([seconds] [backup-tabs]), then the flags.
  int idleSeconds = 60;
  bool backupTabsOnly = false;
  std::vector<char*> flagWords = {argv[0]};
  for (int i = 1, word = 0; i < argc; ++i) {
    if (flagWords.size() > 1 || std::string(argv[i]).rfind("--", 0) == 0) {
      flagWords.push_back(argv[i]);
    } else if (word++ == 0) {
      idleSeconds = std::atoi(argv[i]);
    } else {
      backupTabsOnly = std::string(argv[i]) == "backup-tabs";
    }
  }
  bench_restore::RestoreRunSizes sizes;
  std::string only;
  int churnRounds = 20;
  bench::parseBenchFlags(
      static_cast<int>(flagWords.size()), flagWords.data(),
      {{"--only",
        [&](const std::string& v) {
          if (v != "restore" && v != "server-backup" && v != "pages" && v != "encryption" && v != "badges" &&
              v != "files-tab")
            throw std::invalid_argument(v);
          only = v;
        }},
       {"--churn-rounds", [&](const std::string& v) { churnRounds = std::max(1, std::stoi(v)); }},
       {"--restore-mib", [&](const std::string& v) { sizes.folderBytes = mebibytes(v); }},
       {"--hyperv-mib", [&](const std::string& v) { sizes.hypervBytes = mebibytes(v); }},
       {"--rounds", [&](const std::string& v) { sizes.rounds = std::max(1, std::stoi(v)); }}});
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const bench::BenchScratch scratch("corvane-window-bench-");
  installDesktopDatabaseFactory();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  AppTheme::apply(app);
  Watch watch;
  app.installEventFilter(&watch);

  QtEventLoop loop;
  runtime::ThreadExecutor executor;
  LocalDb db;
  const std::filesystem::path wipeDest = scratch.path() / "wipe-dest";
  // The database the window starts on is the benchmark's own work: timed,
  // and left out of the start-up figures. The wipe case's 100,000 objects
  // are stored only when that case comes.
  QElapsedTimer seeding;
  seeding.start();
  seed(db, wipeDest);
  const std::string wipePrefix = db.loadSettings().storagePrefixId();
  const double seedMs = static_cast<double>(seeding.nsecsElapsed()) / 1e6;
  RunnerFactory runners;
  NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
  AppStateDeps deps{.loop = loop, .clock = runtime::SystemClock::instance(), .executor = executor, .db = db,
                    .runners = runners, .notifications = notifications,
                    .capabilities = &bench_server_backup::probe()};
  NoTray tray;
  InstalledTask task;
  XdgUrlOpener urls;
  QtClipboard clipboard;
  CorvaneApp root(std::make_unique<AppStateBridge>(loop, executor, std::make_unique<AppState>(std::move(deps))),
                  CorvaneAppSeams{.tray = tray, .service = task, .urls = urls, .clipboard = clipboard,
                                  .lockDataKey = [] {}, .endProcess = [] {}, .abandonProcess = [] {}});
  root.window().resize(1120, 720);
  root.start(false);
  waitForPaint(watch, root.pageHost().home());
  std::printf("process start to painted splash: %.0f ms (target 800; the benchmark's seeding of its database, "
              "%.0f ms, left out)\n",
              msSinceProcessStart() - seedMs, seedMs);

  while (!root.mainShell()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  waitForPaint(watch, root.mainShell());
  std::printf("process start to painted main window (50 sets, 50 job rows): %.0f ms (target 1500; seeding left "
              "out)\n",
              msSinceProcessStart() - seedMs);
  // The idle main window's memory, the churn case's yardstick: after a
  // second of idling.
  {
    QElapsedTimer idling;
    idling.start();
    while (idling.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  const long idleKb = rssKb();
  std::printf("idle main window: %ld MB resident\n", idleKb / 1024);
  const auto paintWait = [&watch](QWidget* w) { waitForPaint(watch, w); };

  // "--only pages": the pages with 1,000 more sets, and the page churn.
  if (only == "pages") {
    benchRailSwitch(*root.mainShell(), watch, "50 sets");
    bench_pages::benchPages(root.pages(), db);
    bench_backup_tabs::run(*root.mainShell(), root.pages(), paintWait);
    benchRailSwitch(*root.mainShell(), watch, "1,050 sets");
    bench_churn::run(*root.mainShell(), root.bridge().state(), idleKb, churnRounds, paintWait);
    return 0;
  }

  // "--only files-tab": the Files tab's cases, the scroll to the last of 1,000 sets first.
  if (only == "files-tab") {
    bench_files_tab::scrollToLastSet(*root.mainShell(), root.bridge(), db, idleKb, paintWait);
    bench_files_tab::run(*root.mainShell(), root.bridge(), db, scratch.path(), paintWait);
    return 0;
  }

  // "--only badges": the 1,000 badges.
  if (only == "badges") {
    benchBadges(root.bridge());
    return 0;
  }

  // "corvane_window_bench <seconds> backup-tabs": the Backup page's cases only.
  if (backupTabsOnly) {
    bench_backup_tabs::run(*root.mainShell(), root.pages(), [&watch](QWidget* w) { waitForPaint(watch, w); });
    return 0;
  }

  // "--only encryption": the encryption pages' cases.
  if (only == "encryption") {
    bench_encryption::run(root.pages(), scratch.path());
    return 0;
  }

  // "--only server-backup": the Server Backup tab's cases.
  if (only == "server-backup") {
    bench_server_backup::run(root.pages(), db, [&watch](QWidget* w) { waitForPaint(watch, w); });
    return 0;
  }

  // "--only restore": the Restore page's and the server restore pages' cases.
  if (only == "restore") {
    bench_restore::run(*root.mainShell(), root.pages(), db, scratch.path(), sizes);
    bench_server_restore::run(root.pages(), db, scratch.path(), sizes);
    return 0;
  }

  benchRailSwitch(*root.mainShell(), watch, "50 sets");

  benchBadges(root.bridge());
  storeObjects(wipeDest, wipePrefix);
  benchWipe(root.bridge().state(), wipeDest);
  benchTray(root.bridge());
  benchAbout(*root.mainShell(), watch);
  benchUpdateDownload(root.pages(), scratch.path() / "home");
  bench_reports::benchReports(root.pages());
  bench_pages::benchPages(root.pages(), db);
  bench_churn::run(*root.mainShell(), root.bridge().state(), idleKb, churnRounds, paintWait);
  bench_files_tab::scrollToLastSet(*root.mainShell(), root.bridge(), db, idleKb, paintWait);
  bench_files_tab::run(*root.mainShell(), root.bridge(), db, scratch.path(),
                       [&watch](QWidget* w) { waitForPaint(watch, w); });
  bench_backup_tabs::run(*root.mainShell(), root.pages(), [&watch](QWidget* w) { waitForPaint(watch, w); });
  bench_encryption::run(root.pages(), scratch.path());
  bench_server_backup::run(root.pages(), db, [&watch](QWidget* w) { waitForPaint(watch, w); });
  bench_restore::run(*root.mainShell(), root.pages(), db, scratch.path(), sizes);
  bench_server_restore::run(root.pages(), db, scratch.path(), sizes);

  watch.timers = 0;
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < idleSeconds * 1000LL) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
  std::printf("idle main window after %d s: %ld MB resident (target 120), %ld timer events\n", idleSeconds,
              rssKb() / 1024, watch.timers);
  return 0;
}
