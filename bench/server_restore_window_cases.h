// Figures of the server restore pages for the window benchmark:
//  - the SQL Server restore page over a set with 500 "sql" restore points
//    on a local destination (a full every 50 runs, a differential every
//    10, logs between; three databases each, as the SQL Server backup
//    writes them): from the push to its chain candidates listed (off the
//    GUI thread, after the first frame) and the panel painted (median and
//    worst of 5; target 2 s); then "Restore chain" chosen, the stop-point
//    list of 500 filled and the chain summary painted (median of 5);
//  - a Hyper-V disk (4 GiB by default, --hyperv-mib) of the simulated
//    host's mixture (hvsim), backed up by the Hyper-V backup runner with the
//    window's key service to a local folder, restored through the Hyper-V
//    restore page (the folder from the picker, "Restore 1 VM" pressed, timed
//    to the painted result panel) against HypervRestoreRunner alone on the
//    same restore point into another folder (medians of --rounds rounds
//    after a warm-up run, the order alternating; target: the page at most
//    5 % over), with the time the page's own work adds around the runner's
//    call. Each restored disk is compared with the source and removed
//    before the next run, the disk's write-back settled first.
// The sets are added for these cases and removed afterwards. Included by
// window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "hvsim/hv_disks.h"
#include "restore_window_cases.h"
#include "services/database/local_db.h"
#include "services/host/scripted_process_runner.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/keys/encryption_key_service.h"
#include "services/restore/real_restore_runner.h"
#include "services/sql/sql_manifest.h"
#include "services/storage/local_backend.h"
#include "ui/screens/server_restore/hyperv_restore_screen.h"
#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/widgets/page_context.h"
#include "winhost/host_fs.h"

namespace bench_server_restore {

using namespace corvane;
using namespace corvane::ui;
using bench_restore::msOf;
using bench_restore::pumpUntil;

// The window's presenter, but a folder picker answers `folder` at once.
class PickingPresenter : public Presenter {
 public:
  explicit PickingPresenter(Presenter& window) : window_(window) {}
  QString folder;
  void ask(QDialog* dialog, std::function<void(int)> onFinished) override {
    window_.ask(dialog, std::move(onFinished));
  }
  void pickOpenFile(const QString& title, const QString& filter,
                    std::function<void(const QString&)> onPicked) override {
    window_.pickOpenFile(title, filter, std::move(onPicked));
  }
  void pickSaveFile(const QString& title, const QString& suggestedName, const QString& filter,
                    std::function<void(const QString&)> onPicked) override {
    window_.pickSaveFile(title, suggestedName, filter, std::move(onPicked));
  }
  void pickFolder(const QString&, const QString&, std::function<void(const QString&)> onPicked) override {
    onPicked(folder);
  }
  void showMessage(const QString& text, MessageKind kind, std::chrono::milliseconds duration) override {
    window_.showMessage(text, kind, duration);
  }
  void push(QWidget* page, const QString& title, std::function<void()> onClosed) override {
    window_.push(page, title, std::move(onClosed));
  }
  void closePage(QWidget* page) override { window_.closePage(page); }

 private:
  Presenter& window_;
};

inline std::string lsn(std::uint64_t n) { return std::to_string(n); }

// 500 runs of three databases, oldest first, one minute apart.
inline void writeSqlRuns(const std::filesystem::path& dest, const std::string& userId, const std::string& setId,
                         const std::string& setName, std::int64_t firstMs) {
  const std::filesystem::path dir = dest / "users" / userId / "sets" / setId / "manifests";
  std::filesystem::create_directories(dir);
  const char* names[] = {"Sales", "HR", "Operations"};
  std::uint64_t next = 1000, fullCheckpoint = 0, lastLog = 0;
  for (int run = 0; run < 500; ++run) {
    const std::string type = run % 50 == 0 ? "full" : run % 10 == 0 ? "differential" : "log";
    const std::int64_t ms = firstMs + run * 60000LL;
    SqlManifestHeader h{.backupSetId = setId,
                        .backupSetName = setName,
                        .userId = userId,
                        .startedAt = localIsoString(fromEpochMillis(ms - 20000)),
                        .completedAt = localIsoString(fromEpochMillis(ms)),
                        .destinationId = "local_pc",
                        .instanceName = "MSSQLSERVER",
                        .connectionTarget = "SRV01",
                        .authMode = "windows"};
    const std::uint64_t first = type == "log" ? lastLog : next, last = next + 100, checkpoint = next + 50;
    std::vector<SqlManifestDatabase> dbs;
    for (const char* name : names) {
      SqlManifestDatabase d;
      d.name = name;
      d.backupType = type;
      const int chunks = type == "full" ? 120 : type == "differential" ? 24 : 3;
      d.sizeBytes = chunks * 4LL * 1024 * 1024;
      for (int c = 0; c < chunks; ++c) {
        char hash[65];
        std::snprintf(hash, sizeof hash, "%016x%016x%016x%016x", static_cast<unsigned>(run), static_cast<unsigned>(c),
                      static_cast<unsigned>(name[0]), 7u);
        d.chunkHashes.emplace_back(hash);
      }
      SqlBackupLsns l;
      l.firstLsn = first;
      l.lastLsn = last;
      l.checkpointLsn = checkpoint;
      l.databaseBackupLsn = type == "full" ? 0 : fullCheckpoint;
      if (type == "differential") l.differentialBaseLsn = fullCheckpoint;
      d.lsns = l;
      d.finishDate = localIsoString(fromEpochMillis(ms)).substr(0, 23);
      dbs.push_back(std::move(d));
    }
    if (type == "full") fullCheckpoint = checkpoint;
    lastLog = last;
    next = last + 1;
    std::ofstream(dir / (std::to_string(ms) + ".json"), std::ios::binary) << buildSqlManifest(h, dbs).dump();
  }
}

inline bool shownIn(QWidget* page, const char* name) {
  auto* w = page->findChild<QWidget*>(QString::fromLatin1(name));
  return w && w->isVisibleTo(page);
}

inline void benchSqlPage(PageContext& pages, AppStateBridge& bridge, LocalDb& db,
                         const std::filesystem::path& scratch) {
  const std::string userId = db.loadSettings().storagePrefixId();
  const std::filesystem::path dest = scratch / "sql-dest";
  BackupSetFields f;
  f.id = "sql-restore-bench";
  f.name = "SQL restore bench";
  f.backupType = "sql";
  f.scheduleType = "manual";
  f.typeMetadata = nlohmann::ordered_json{{"connection_target", "SRV01"}, {"sql_backup_type", "log"},
                                          {"databases", {"Sales", "HR", "Operations"}}};
  f.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
  db.saveBackupSet(BackupSet(f));
  writeSqlRuns(dest, userId, f.id, f.name, 1767225600000);
  bridge.state().autoResumeExpiredPauses();  // reloads the set list

  // The restore point as the Restore page's listing hands it over: the newest.
  std::vector<ManifestInfo> listed =
      RealRestoreRunner(userId, bridge.state().backupSets()).listManifests(FileEntries::skip);
  std::optional<ManifestInfo> point;
  for (const ManifestInfo& m : listed) {
    if (m.backupSetId == f.id && (!point || point->completedAt.time < m.completedAt.time)) point = m;
  }
  if (!point) {
    std::printf("SQL Server restore page: the set's restore points are not listed\n");
  }
  std::vector<double> opens, chains;
  std::string shown;
  for (int i = 0; point && i < 5; ++i) {
    QElapsedTimer t;
    t.start();
    QPointer<SqlRestoreScreen> page = openSqlRestore(pages, *point);
    // Before its listing the page offers no chain ("Only one backup exists"
    // shows until then): 500 candidates bring the choice, a failure its text.
    const bool listedAll = pumpUntil(
        [&] { return !page || shownIn(page, "sqlRestore.single") || shownIn(page, "sqlRestore.pointError"); }, 60);
    if (!page || !listedAll) {
      std::printf("SQL Server restore page: no chain offered within a minute%s\n",
                  page && shownIn(page, "sqlRestore.oneBackup") ? " (it says only one backup exists)" : "");
      break;
    }
    page->grab();
    opens.push_back(msOf(t));
    if (shownIn(page, "sqlRestore.pointError")) {
      shown = page->findChild<QLabel*>(QStringLiteral("sqlRestore.pointError"))->text().toStdString();
    }
    auto* chain = page->findChild<QRadioButton*>(QStringLiteral("sqlRestore.chain"));
    if (chain && chain->isVisibleTo(page)) {
      t.restart();
      chain->click();
      page->grab();
      chains.push_back(msOf(t));
      auto* box = page->findChild<QComboBox*>(QStringLiteral("sqlRestore.stopPoint"));
      shown = std::to_string(box ? box->count() : 0) + " stop points; " +
              page->findChild<QLabel*>(QStringLiteral("sqlRestore.chainSummary"))->text().toStdString();
    }
    pages.presenter.closePage(page);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  if (!opens.empty()) {
    std::printf("SQL Server restore page over 500 restore points: pushed to chain candidates listed and painted: "
                "median %.0f ms, worst %.0f ms (target 2000)\n",
                bench_restore::median(opens), *std::max_element(opens.begin(), opens.end()));
  }
  if (!chains.empty()) {
    std::printf("  \"Restore chain\" chosen, its stop points and summary painted: median %.0f ms (%s)\n",
                bench_restore::median(chains), shown.c_str());
  } else if (!shown.empty()) {
    std::printf("  %s\n", shown.c_str());
  }
  std::fflush(stdout);
  db.deleteBackupSet(f.id);
  bridge.state().autoResumeExpiredPauses();
  std::filesystem::remove_all(dest);
}

// Seconds from the press of "Restore 1 VM" to the painted result panel, or
// a negative number after saying what went wrong.
inline double hypervThroughPage(PageContext& pages, PickingPresenter& picker, const ManifestInfo& point,
                                const std::filesystem::path& out, bench_restore::PageRunParts& parts) {
  PageContext context{pages.bridge, picker, pages.urls, pages.clipboard, pages.service, pages.quit, pages.encryption};
  // The machine's runner, timed inside: what of the page's time is the runner's.
  ServerRestoreSeams ports = machineServerRestoreSeams();
  auto inner = std::make_shared<double>(0);
  ports.runHyperv = [run = ports.runHyperv, inner](const ManifestInfo& p, const std::string& target,
                                                   const std::set<std::string>& names, bool replace,
                                                   const CancellationToken& token,
                                                   const std::function<void(const HypervRestoreProgress&)>& report) {
    const auto t0 = std::chrono::steady_clock::now();
    HypervRestoreResult r = run(p, target, names, replace, token, report);
    *inner = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  QPointer<HypervRestoreScreen> page = new HypervRestoreScreen(context, point, ports);
  picker.push(page, page->windowTitle(), {});
  QCoreApplication::processEvents();
  picker.folder = QString::fromStdString(out.string());
  page->findChild<QAbstractButton*>(QStringLiteral("hypervRestore.browse"))->click();
  auto* start = page->findChild<QAbstractButton*>(QStringLiteral("hypervRestore.start"));
  if (!start->isEnabled()) {
    std::printf("Hyper-V restore page: \"%s\" is not enabled\n", start->text().toUtf8().constData());
    picker.closePage(page);
    return -1;
  }
  page->grab();
  QElapsedTimer t;
  t.start();
  const double gui0 = bench_restore::threadCpuSeconds();
  start->click();
  const bool ended = pumpUntil([&] { return !page || page->result().has_value(); }, 3600);
  if (!page || !ended) {
    std::printf("Hyper-V restore page: no result panel within an hour\n");
    return -1;
  }
  page->grab();
  const double seconds = msOf(t) / 1000;
  const bool ok = page->result()->success;
  parts = {*inner, bench_restore::threadCpuSeconds() - gui0};
  if (!ok) {
    auto* line = page->findChild<QLabel*>(QStringLiteral("hypervRestore.report.0.disk.0"));
    std::printf("Hyper-V restore page: the restore failed (%s)\n", line ? line->text().toUtf8().constData() : "");
  }
  picker.closePage(page);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return ok ? seconds : -1;
}

inline double hypervWithRunner(const ManifestInfo& point, const std::filesystem::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const HypervRestoreResult r = HypervRestoreRunner(point, out.string()).restore();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.success) {
    const auto* disk = r.vmReports.empty() || r.vmReports[0].disks.empty() ? nullptr : &r.vmReports[0].disks[0];
    std::printf("Hyper-V restore with the runner: failed (%s)\n", disk && disk->error ? disk->error->c_str() : "");
    return -1;
  }
  return seconds;
}

// True when both files hold the same bytes.
inline bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(8 << 20), q(8 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0)
      return false;
  }
  return x.eof() && y.eof();
}

inline void benchHypervRestore(PageContext& pages, AppStateBridge& bridge, LocalDb& db,
                               const std::filesystem::path& scratch, const bench_restore::RestoreRunSizes& sizes) {
  namespace fs = std::filesystem;
  const std::uint64_t bytes = sizes.hypervBytes;
  // The disk, its backup, and one restored copy at a time.
  if (!bench_restore::roomFor(scratch, bytes * 3, "Hyper-V restore through the page")) return;
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  if (keys.isConfigured() && !keys.isUnlocked()) {
    std::printf("Hyper-V restore through the page: skipped, the window's encryption is locked\n");
    return;
  }
  const fs::path root = scratch / "hyperv-run";
  const fs::path dest = root / "dest";
  fs::remove_all(root);
  fs::create_directories(dest);
  const HostFs hostFs(root / "host");
  const fs::path disk = hostFs.map("D:\\VMs\\bench\\disk0.vhdx");
  fs::create_directories(disk.parent_path());
  const auto made = std::chrono::steady_clock::now();
  winsim::hv::writeBaseDisk(disk, bytes, 11);
  const double madeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();

  HypervVmInfo vm;
  vm.id = "4a1b2c3d-0000-4000-a000-000000000001";
  vm.name = "bench";
  vm.state = "Off";
  HypervDiskInfo d;
  d.path = "D:\\VMs\\bench\\disk0.vhdx";
  d.sizeBytes = d.maxSizeBytes = static_cast<std::int64_t>(bytes);
  vm.disks.push_back(d);
  BackupSetFields f;
  f.id = "hyperv-restore-bench";
  f.name = "Hyper-V restore bench";
  f.backupType = "hyperv";
  f.scheduleType = "manual";
  f.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
  const BackupSet set(f);
  db.saveBackupSet(set);
  bridge.state().autoResumeExpiredPauses();  // reloads the set list

  const std::string userId = db.loadSettings().storagePrefixId();
  ScriptedProcessRunner processes;
  processes.answer(argsContain("Get-VHD"), ProcessResult::exited(1, "", "not in the benchmark"));
  HypervBackupOptions options;
  options.processRunner = &processes;
  options.hostFs = &hostFs;
  options.shadowRegistry = root / "vss-shadows.json";
  options.packWriter.writer.spoolFolder = root;
  options.describeVm = [vm](const std::string&) { return std::optional<HypervVmInfo>(vm); };
  const auto backedUp = std::chrono::steady_clock::now();
  const RunnerResult backup =
      HypervBackupRunner(userId, set, std::make_shared<LocalBackend>(dest, "Local Folder"), {vm}, 7, 16, 1, options)
          .run(BackupKind::full);
  std::printf("Hyper-V restore: a disk of %.2f GiB made in %.1f s and backed up (%s) in %.1f s%s\n",
              bytes / double(1ULL << 30), madeSeconds, keys.isUnlocked() ? "encrypted" : "plain",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - backedUp).count(),
              backup.success ? "" : (" FAILED: " + backup.errorMessage.value_or("")).c_str());
  std::fflush(stdout);

  // The restore point as the Restore page's listing hands it to the routing.
  std::optional<ManifestInfo> point;
  if (backup.success) {
    for (ManifestInfo& m : RealRestoreRunner(userId, {set}).listManifests(FileEntries::skip)) {
      if (m.backupSetId == set.id()) point = std::move(m);
    }
    if (!point) std::printf("Hyper-V restore: the restore point is not listed\n");
  }
  PickingPresenter picker(pages.presenter);
  if (point) {
    bench_restore::compareRuns(
        "Hyper-V disk restore through the Hyper-V restore page", bytes, sizes.rounds, root,
        [&](bool viaPage, const fs::path& out, bench_restore::PageRunParts& parts) {
          return viaPage ? hypervThroughPage(pages, picker, *point, out, parts) : hypervWithRunner(*point, out);
        },
        [&](const fs::path& out) {
          if (sameContent(out / "bench" / "disk0.vhdx", disk)) return std::string();
          return std::string("the restored disk DIFFERS from the source");
        });
  }
  db.deleteBackupSet(set.id());
  bridge.state().autoResumeExpiredPauses();
  fs::remove_all(root);
}

inline void run(PageContext& pages, LocalDb& db, const std::filesystem::path& scratch,
                const bench_restore::RestoreRunSizes& sizes) {
  benchSqlPage(pages, pages.bridge, db, scratch);
  benchHypervRestore(pages, pages.bridge, db, scratch, sizes);
}

}  // namespace bench_server_restore
