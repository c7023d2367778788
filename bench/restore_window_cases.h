// Figures of the Restore page for the window benchmark, over restore points
// laid out on a local destination the way the file backup writes them
// (compact manifests, the file list last):
//  - 500 restore points of 100 sets (200 files each) listed (heads only,
//    off the GUI thread) and painted as cards, from the page's selection to
//    the painted cards (median of 5; target 2 s);
//  - one restore point of 100,000 files (100 folders of 1,000) opened on
//    Select Files: its file list read, its tree built and the step painted
//    (median of 5; target 1 s);
//  - marking its root and repainting (median of 5; target 200 ms);
//  - scrolling a folder of 1,000 files a page at a time, each step painted
//    (median and worst of 30; target 16 ms a frame);
//  - a folder restore of a real backup (2 GiB by default, --restore-mib)
//    through the page: its card opened on Select Files, the root marked,
//    an alternate folder typed on Destination and "Start Restore" pressed,
//    timed from the press to the painted completion view, against
//    RealRestoreRunner::restore alone on the same restore point into
//    another folder (medians of --rounds rounds after a warm-up run, the
//    order alternating; target: the page at most 5 % over), with the time
//    the page's own work adds around the runner's call (the disk's speed
//    swings from run to run on a shared machine; that part does not). The
//    tree is made of unique blocks (incompressible, letters, mostly zeros),
//    backed up by the real file runner with the window's key service to a
//    local folder and then removed; each restored copy is checked (files
//    and bytes) and removed before the next run, with the disk's write-back
//    settled (sync) first (restore_run_compare.h).
// The sets are added for these cases and removed afterwards. Included by
// window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableView>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "restore_run_compare.h"
#include "services/backup/real_backup_runner.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_key_service.h"
#include "services/restore/real_restore_runner.h"
#include "services/storage/local_backend.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/restore/restore_destination_form.h"
#include "ui/screens/restore/restore_destination_panel.h"
#include "ui/screens/restore/restore_destination_run.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_screen.h"
#include "ui/screens/restore/select_files_step.h"
#include "ui/screens/restore/source_step.h"

namespace bench_restore {

using namespace corvane;
using namespace corvane::ui;

inline double msOf(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// One compact manifest of `folders` x `perFolder` files.
inline void writeManifest(const std::filesystem::path& dest, const std::string& userId, const std::string& setId,
                          const std::string& name, std::int64_t completedMs, int folders, int perFolder) {
  nlohmann::ordered_json m;
  m["version"] = 1;
  m["backup_set_id"] = setId;
  m["backup_set_name"] = name;
  m["user_id"] = userId;
  m["started_at"] = localIsoString(fromEpochMillis(completedMs - 60000));
  m["completed_at"] = localIsoString(fromEpochMillis(completedMs));
  m["include_paths"] = nlohmann::ordered_json::array({"/home/bench/Documents"});
  m["destination_id"] = "local_pc";
  m["destination_path"] = dest.string();
  auto files = nlohmann::ordered_json::array();
  const std::string hash(64, 'c');
  for (int f = 0; f < folders; ++f) {
    for (int i = 0; i < perFolder; ++i) {
      const std::string rel = "Documents/Folder " + std::to_string(f) + "/report-" + std::to_string(i) + ".pdf";
      files.push_back({{"path", "/home/bench/" + rel},
                       {"relative_path", rel},
                       {"hash", hash},
                       {"size", 1000 + i},
                       {"modified_at", "2026-01-02T03:04:05.678"},
                       {"storage_key", hash}});
    }
  }
  m["files"] = std::move(files);
  const auto dir = dest / "users" / userId / "sets" / setId / "manifests";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (std::to_string(completedMs) + ".json"), std::ios::binary) << m.dump();
}

inline RestoreScreen* openPage(MainShell& shell) {
  shell.select(navIndexOf(QStringLiteral("restore")));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* page = qobject_cast<RestoreScreen*>(shell.currentPage());
  while (page->loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return page;
}

inline void runFolderRestore(MainShell& shell, PageContext& pages, LocalDb& db, const std::filesystem::path& scratch,
                             const RestoreRunSizes& sizes);

inline void run(MainShell& shell, PageContext& pages, LocalDb& db, const std::filesystem::path& scratch,
                const RestoreRunSizes& sizes) {
  AppStateBridge& bridge = pages.bridge;
  const std::string userId = db.loadSettings().storagePrefixId();
  const std::filesystem::path dest = scratch / "restore-dest";
  const std::int64_t base = 1767225600000;
  std::vector<std::string> ids;
  for (int s = 0; s < 100; ++s) {
    BackupSetFields f;
    f.id = "restore-bench-" + std::to_string(s);
    f.name = "Restore bench " + std::to_string(s);
    f.includePaths = {"/home/bench/Documents"};
    f.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
    db.saveBackupSet(BackupSet(f));
    ids.push_back(f.id);
    for (int r = 0; r < 5; ++r) writeManifest(dest, userId, f.id, f.name, base + (s * 5 + r) * 3600000LL, 10, 20);
  }
  BackupSetFields big;
  big.id = "restore-bench-big";
  big.name = "Restore bench 100k";
  big.includePaths = {"/home/bench/Documents"};
  big.destinations = {DestinationConfig(BackupDestination::localPc, (scratch / "restore-big").string())};
  db.saveBackupSet(BackupSet(big));
  ids.push_back(big.id);
  writeManifest(scratch / "restore-big", userId, big.id, big.name, base - 3600000LL, 100, 1000);
  bridge.state().autoResumeExpiredPauses();  // reloads the set list

  std::vector<double> lists;
  RestoreScreen* page = nullptr;
  for (int i = 0; i < 5; ++i) {
    QElapsedTimer t;
    t.start();
    page = openPage(shell);
    page->grab();
    lists.push_back(msOf(t));
  }
  std::sort(lists.begin(), lists.end());
  std::printf("Restore page: %zu restore points of 101 sets listed and painted as %zu cards: median %.0f ms (target "
              "2000)\n",
              page->restorePoints().size(), page->sourceStep()->cards().size(), lists[2]);

  std::vector<double> opens, marks;
  for (int i = 0; i < 5; ++i) {
    const auto& points = page->restorePoints();
    const auto it = std::find_if(points.begin(), points.end(),
                                 [](const ManifestInfo& p) { return p.backupSetId == "restore-bench-big"; });
    QElapsedTimer t;
    t.start();
    page->selectManifest(*it);
    while (page->opening()) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    page->grab();
    opens.push_back(msOf(t));
    SelectFilesStep* step = page->selectStep();
    t.restart();
    step->toggle(step->root());
    page->grab();
    marks.push_back(msOf(t));
    if (i < 4) page = openPage(shell);
  }
  std::sort(opens.begin(), opens.end());
  std::sort(marks.begin(), marks.end());
  std::printf("Restore page: a restore point of 100,000 files opened on Select Files: median %.0f ms (target 1000); "
              "marking its root: median %.0f ms (target 200)\n",
              opens[2], marks[2]);

  SelectFilesStep* step = page->selectStep();
  step->setCurrentFolder(step->nodeByPath(QStringLiteral("Documents/Folder 7")));
  QTableView* list = step->listView();
  list->grab();
  std::vector<double> frames;
  for (int i = 0; i < 30; ++i) {
    QElapsedTimer t;
    t.start();
    list->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    list->viewport()->grab();
    frames.push_back(msOf(t));
  }
  std::sort(frames.begin(), frames.end());
  std::printf("Restore page: a folder of 1,000 files scrolled a page at a time: median %.1f ms, worst %.1f ms a frame "
              "(target 16)\n",
              frames[15], frames.back());

  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  for (const std::string& id : ids) db.deleteBackupSet(id);
  bridge.state().autoResumeExpiredPauses();
  std::filesystem::remove_all(dest);
  std::filesystem::remove_all(scratch / "restore-big");
  runFolderRestore(shell, pages, db, scratch, sizes);
}

// One folder restore through the page, from the press of "Start Restore"
// to the painted completion view; seconds, or a negative number after
// saying what went wrong.
inline double restoreThroughPage(MainShell& shell, PageContext& pages, const std::string& setId,
                                 const std::filesystem::path& out, PageRunParts& parts) {
  RestoreScreen* page = openPage(shell);
  auto* card =
      page->findChild<RestorePointCard*>(QStringLiteral("restore.card.%1.0").arg(QString::fromStdString(setId)));
  auto* open = card ? card->findChild<QPushButton*>(QStringLiteral("restore.card.action")) : nullptr;
  if (!open) {
    std::printf("folder restore through the page: no card with a restore action for the set\n");
    return -1;
  }
  open->click();
  if (!pumpUntil([&] { return !page->opening() && page->step() == 1; }, 120)) {
    std::printf("folder restore through the page: Select Files did not open\n");
    return -1;
  }
  SelectFilesStep* select = page->selectStep();
  select->toggle(select->root());
  select->findChild<QPushButton*>(QStringLiteral("restore.select.continue"))->click();
  auto* panel = qobject_cast<RestoreDestinationPanel*>(page->destinationPanel());
  if (!panel || page->step() != 2) {
    std::printf("folder restore through the page: no Destination step\n");
    return -1;
  }
  // The page's own runner calls, timed inside: what of the page's time is
  // the runner's.
  FileRestoreSeams calls = realFileRestoreSeams(pages, *select->restorePoint());
  auto inner = std::make_shared<double>(0);
  panel->setCalls(FileRestoreSeams{
      .restore =
          [restore = calls.restore, inner](const std::string& folder, const std::vector<FileTreeNode>& files,
                                           const RestoreProgressCallback& onProgress, const CancellationToken& token) {
            const auto t0 = std::chrono::steady_clock::now();
            FileRestoreResult r = restore(folder, files, onProgress, token);
            *inner = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return r;
          },
      .restoreToZip = calls.restoreToZip});
  panel->form()->setMode(RestoreDestinationMode::custom);
  panel->findChild<QLineEdit*>(QStringLiteral("restore.customFolder"))->setText(QString::fromStdString(out.string()));
  page->grab();
  QElapsedTimer t;
  t.start();
  const double gui0 = threadCpuSeconds();
  panel->findChild<QPushButton*>(QStringLiteral("restore.start"))->click();
  if (!pumpUntil([&] { return page->step() == 4; }, 3600)) {
    std::printf("folder restore through the page: no completion view within an hour\n");
    return -1;
  }
  page->grab();
  const double seconds = msOf(t) / 1000;
  parts = {*inner, threadCpuSeconds() - gui0};
  auto* title = panel->findChild<QLabel*>(QStringLiteral("restore.complete.title"));
  if (!title || title->text() != QStringLiteral("Restore Complete!")) {
    auto* errors = panel->findChild<QLabel*>(QStringLiteral("restore.complete.errorText"));
    std::printf("folder restore through the page: %s %s\n", title ? title->text().toUtf8().constData() : "no title",
                errors ? errors->text().toUtf8().constData() : "");
    return -1;
  }
  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  return seconds;
}

// The same restore point with RealRestoreRunner::restore alone (listed,
// its file list read and its tree built first, untimed).
inline double restoreWithRunner(AppStateBridge& bridge, const std::string& setId, const std::filesystem::path& out) {
  const AppState& state = bridge.state();
  RealRestoreRunner runner(state.settings().storagePrefixId(), state.backupSets());
  std::vector<ManifestInfo> points = runner.listManifests(FileEntries::skip);
  const auto it = std::find_if(points.begin(), points.end(),
                               [&](const ManifestInfo& p) { return p.backupSetId == setId; });
  if (it == points.end()) {
    std::printf("folder restore with the runner: the restore point is not listed\n");
    return -1;
  }
  ManifestInfo point = *it;
  runner.readFileList(point);
  const std::vector<FileTreeNode> files = RealRestoreRunner::buildTree(point).allFiles();
  const auto t0 = std::chrono::steady_clock::now();
  const FileRestoreResult result = runner.restore(out.string(), point, nullptr, files, std::nullopt,
                                                  point.destinationIndex);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!result.success) {
    std::printf("folder restore with the runner: failed (%zu errors%s%s)\n", result.errors.size(),
                result.errors.empty() ? "" : ", first: ", result.errors.empty() ? "" : result.errors[0].c_str());
    return -1;
  }
  return seconds;
}

inline void runFolderRestore(MainShell& shell, PageContext& pages, LocalDb& db, const std::filesystem::path& scratch,
                             const RestoreRunSizes& sizes) {
  namespace fs = std::filesystem;
  AppStateBridge& bridge = pages.bridge;
  const std::uint64_t bytes = sizes.folderBytes;
  // The tree, its backup, and one restored copy at a time.
  if (!roomFor(scratch, bytes * 3, "folder restore through the page")) return;
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  if (keys.isConfigured() && !keys.isUnlocked()) {
    std::printf("folder restore through the page: skipped, the window's encryption is locked\n");
    return;
  }
  const fs::path root = scratch / "folder-run";
  const fs::path tree = root / "Documents";
  const fs::path dest = root / "dest";
  fs::remove_all(root);
  fs::create_directories(dest);
  const auto made = std::chrono::steady_clock::now();
  const TreeTotals totals = writeRunTree(tree, bytes);
  const double madeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();

  BackupSetFields f;
  f.id = "restore-run-bench";
  f.name = "Restore run bench";
  f.scheduleType = "manual";
  f.includePaths = {tree.string()};
  f.destinations = {DestinationConfig(BackupDestination::localPc, dest.string())};
  const BackupSet set(f);
  db.saveBackupSet(set);
  bridge.state().autoResumeExpiredPauses();  // reloads the set list
  RealBackupRunnerOptions options;
  options.packWriter.writer.spoolFolder = root;
  const auto backedUp = std::chrono::steady_clock::now();
  const RunnerResult backup =
      RealBackupRunner(set, db.loadSettings().storagePrefixId(), std::make_shared<LocalBackend>(dest, "Local Folder"),
                       options)
          .run({}, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::printf("folder restore: a tree of %lld files, %.2f GiB, made in %.1f s and backed up (%s) in %.1f s%s\n",
              static_cast<long long>(totals.files), totals.bytes / double(1ULL << 30), madeSeconds,
              keys.isUnlocked() ? "encrypted" : "plain",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - backedUp).count(),
              backup.success ? "" : (" FAILED: " + backup.errorMessage.value_or("")).c_str());
  fs::remove_all(tree);  // the restored copies are checked against the totals
  std::fflush(stdout);

  if (backup.success) {
    compareRuns(
        "folder restore through the Restore page", bytes, sizes.rounds, root,
        [&](bool viaPage, const fs::path& out, PageRunParts& parts) {
          return viaPage ? restoreThroughPage(shell, pages, set.id(), out, parts)
                         : restoreWithRunner(bridge, set.id(), out);
        },
        [&](const fs::path& out) {
          const TreeTotals restored = totalsOf(out / "Documents");
          if (restored == totals) return std::string();
          return std::to_string(restored.files) + " files / " + std::to_string(restored.bytes) + " bytes restored, " +
                 std::to_string(totals.files) + " / " + std::to_string(totals.bytes) + " expected";
        });
  }

  shell.select(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  db.deleteBackupSet(set.id());
  bridge.state().autoResumeExpiredPauses();
  fs::remove_all(root);
}

}  // namespace bench_restore
