#pragma once
// Figures of the Backup page's Server Backup tab, for corvane_window_bench:
//  - the tab with 200 server sets (a quarter each of Hyper-V, SQL Server,
//    bare metal and System State; the Hyper-V ones naming machines the host
//    has and some it lacks) over a host of 300 VMs, from construction to
//    painted (median and worst of 10);
//  - the Hyper-V wizard's machine step with 300 VMs, from the wizard's
//    construction until the list is in and painted (median and worst of 10);
//  - one sonar frame of the scanning placeholder (a new value and its
//    synchronous paint; median and worst of 200) and the layout requests
//    those frames caused (none is the target).
// The host's machines come from `probe()`, which the bench's state takes as
// its capability probe. The 200 sets are removed again afterwards. Not a
// test: it prints figures.
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "services/app_state/app_state.h"
#include "services/app_state/server_capabilities.h"
#include "ui/screens/server_backup/hyperv_backup_wizard.h"
#include "ui/screens/server_backup/server_backup_tab.h"
#include "ui/widgets/page_context.h"
#include "ui/wizard/wizard_scanning_placeholder.h"

namespace bench_server_backup {

using namespace corvane;
using namespace corvane::ui;

inline double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// A host with every server role and 300 VMs (every third one running).
struct Probe final : ServerCapabilityProbe {
  bool hypervInstalled() override { return true; }
  bool sqlServerInstalled() override { return true; }
  bool systemStateAvailable() override { return true; }
  bool bmrAvailable() override { return true; }
  std::vector<HypervVmInfo> enumerateVMs() override {
    std::vector<HypervVmInfo> vms;
    for (int i = 0; i < 300; ++i) {
      HypervVmInfo vm{.id = "vm-" + std::to_string(i), .name = "Server VM " + std::to_string(i),
                      .state = i % 3 ? "Off" : "Running", .memoryMb = 2048 + 1024 * (i % 8),
                      .processorCount = 1 + i % 8};
      vm.disks = {HypervDiskInfo{.sizeBytes = (40LL << 30) + i}, HypervDiskInfo{.sizeBytes = 100LL << 30}};
      vms.push_back(std::move(vm));
    }
    return vms;
  }
  void cleanupOrphanedCheckpoints() override {}
};

inline Probe& probe() {
  static Probe p;
  return p;
}

// Wizard seams that answer at once (no child processes).
inline ServerWizardSeams quietSeams() {
  ServerWizardSeams p;
  p.listSqlInstances = [] { return std::vector<SqlInstanceInfo>{{"MSSQLSERVER", "MSSQLSERVER", "SRV01", true}}; };
  p.testSqlLogin = [](const std::string&, const std::string&, const std::string&) { return SqlTestResult{}; };
  p.listVolumes = [] { return std::vector<BmrVolume>{}; };
  p.detectRoles = [] { return SystemStateRoles{}; };
  p.encryptionConfigured = [] { return false; };
  p.hostName = [] { return std::optional<std::string>("SRV01"); };
  p.nowMs = [] { return std::int64_t{1'800'000'000'000}; };
  return p;
}

// Counts layout requests anywhere in the application.
struct LayoutCounter : QObject {
  long requests = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::LayoutRequest) ++requests;
    return false;
  }
};

// `waitForPaint(widget)` returns once the widget (or a child) painted.
inline void run(PageContext& pages, LocalDb& db, const std::function<void(QWidget*)>& waitForPaint) {
  AppState& state = pages.bridge.state();
  bool refreshed = false;
  state.refreshHypervVMs([&] { refreshed = true; });
  while (!refreshed) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  const char* types[] = {"hyperv", "sql", "bmr", "sysstate"};
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    BackupSetFields f;
    f.id = "server-bench-" + std::to_string(i);
    f.name = "Server set " + std::to_string(1000 + i);
    f.backupType = types[i % 4];
    if (f.backupType == "hyperv") {
      // Every other Hyper-V set names one machine the host no longer has.
      Json meta{{"vm_ids", {"vm-" + std::to_string(i), "vm-" + std::to_string(i % 2 ? 1000 + i : i + 1)}},
                {"vm_names", {"Server VM " + std::to_string(i), "Gone VM " + std::to_string(i)}}};
      f.typeMetadata = meta;
    } else if (f.backupType == "sql") {
      f.typeMetadata = Json{{"connection_target", "SRV01"}, {"databases", Json::array()}};
    }
    f.scheduleType = i % 2 ? "weekly" : "daily";
    f.scheduleTime = "02:00";
    f.scheduleDayOfWeek = i % 7 + 1;
    f.lastRunStatus = i % 3 ? "completed" : "failed";
    f.destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/bench-dest")};
    db.saveBackupSet(BackupSet(f));
    ids.push_back(f.id);
  }
  state.autoResumeExpiredPauses();  // reloads the list
  QCoreApplication::processEvents();

  std::vector<double> tabs;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    auto* tab = new ServerBackupTab(pages, quietSeams());
    tab->resize(1120, 720);
    tab->show();
    waitForPaint(tab);
    tabs.push_back(ms(t));
    delete tab;
    QCoreApplication::processEvents();
  }
  std::sort(tabs.begin(), tabs.end());
  std::printf("Server Backup tab with 200 server sets and 300 host VMs, built to painted: median %.1f ms, worst "
              "%.1f ms (target 200)\n",
              tabs[5], tabs.back());

  std::vector<double> steps;
  for (int i = 0; i < 10; ++i) {
    QElapsedTimer t;
    t.start();
    auto* wizard = new HypervBackupWizard(pages, quietSeams());
    wizard->show();
    while (wizard->loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    waitForPaint(wizard);
    steps.push_back(ms(t));
    delete wizard;
    QCoreApplication::processEvents();
  }
  std::sort(steps.begin(), steps.end());
  std::printf("Hyper-V wizard's VM step with 300 VMs, built to painted: median %.1f ms, worst %.1f ms (target 150)\n",
              steps[5], steps.back());

  WizardScanningPlaceholder placeholder(pages.bridge, QStringLiteral("dns"), QStringLiteral("Scanning"),
                                        QStringLiteral("Looking for virtual machines"));
  placeholder.resize(520, 360);
  placeholder.show();
  waitForPaint(&placeholder);
  QCoreApplication::processEvents();
  LayoutCounter layouts;
  qApp->installEventFilter(&layouts);
  std::vector<double> frames;
  for (int i = 1; i <= 200; ++i) {
    QElapsedTimer t;
    t.start();
    placeholder.sonar()->setValue(static_cast<double>(i % 100) / 100.0 + 0.001);
    placeholder.sonar()->repaint();
    frames.push_back(ms(t));
    QCoreApplication::sendPostedEvents();
  }
  qApp->removeEventFilter(&layouts);
  std::sort(frames.begin(), frames.end());
  std::printf("sonar frame (new value and its paint): median %.3f ms, worst %.3f ms (target 1), %ld layout "
              "requests\n",
              frames[100], frames.back(), layouts.requests);
  placeholder.hide();

  for (const auto& id : ids) db.deleteBackupSet(id);
  state.autoResumeExpiredPauses();
  QCoreApplication::processEvents();
}

}  // namespace bench_server_backup
