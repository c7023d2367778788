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
//    (median and worst of 30; target 16 ms a frame).
// The sets are added for this case and removed afterwards. Included by
// window_bench.cpp; not a test: it prints figures.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableView>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "services/database/local_db.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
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
  auto* page = qobject_cast<RestoreScreen*>(shell.currentPage());
  while (page->loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return page;
}

inline void run(MainShell& shell, AppStateBridge& bridge, LocalDb& db, const std::filesystem::path& scratch) {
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
  QCoreApplication::processEvents();
  for (const std::string& id : ids) db.deleteBackupSet(id);
  bridge.state().autoResumeExpiredPauses();
  std::filesystem::remove_all(dest);
  std::filesystem::remove_all(scratch / "restore-big");
}

}  // namespace bench_restore
