#pragma once
// End-to-end tests of the Server Backup tab over a simulated Windows host
// (a layer of sim_host_layers.h): the tab with the machine's own wizard
// seams (detection, the connection test and the credential vault reach the
// simulated host's tools), the real runners of the bed, Backup Now pressed
// on the set's card, and the restore points the restore service lists. The
// first-encryption prompt counts as answered, so runs are not encrypted.
// GUI thread.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>

#include <optional>
#include <string>
#include <vector>

#include "services/jobs/job_backends.h"
#include "services/restore/real_restore_runner.h"
#include "ui/screens/server_backup/server_backup_tab.h"
#include "ui/screens/server_backup/server_wizard.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {

template <class Layer>
class ServerBackupOnSim : public ScreensOnSim<Layer> {
 protected:
  using Base = ScreensOnSim<Layer>;

  void SetUp() override {
    Base::SetUp();
    this->db_.saveSetting("encryption_first_prompt_dismissed", "1");
  }
  // The tab pushed over the window, the state's detection done.
  ServerBackupTab* openTab() {
    this->startApp();
    bool detected = false;
    this->appState().detectServerCapabilities([&] { detected = true; });
    EXPECT_TRUE(this->pumpUntil([&] { return detected; }, std::chrono::seconds(60)));
    tab_ = new ServerBackupTab(this->app().pages(), machineServerWizardSeams());
    this->presenter_.push(tab_, QStringLiteral("Server Backup"), {});
    this->pump();
    return tab_;
  }
  template <class W>
  W* openWizard(const QString& workload) {
    if (!tab_) openTab();
    auto* wizard = static_cast<W*>(tab_->openWizard(workload));
    // The wizards start detecting after their first frame.
    this->advance(std::chrono::milliseconds(1));
    return wizard;
  }
  void next(const QString& wizard) { this->click(wizard + QStringLiteral(".next")); }
  void type(const QString& field, const QString& text) {
    auto* edit = this->template find<QLineEdit>(field);
    ASSERT_NE(edit, nullptr) << field.toStdString();
    edit->setFocus();
    QTest::keyClicks(edit, text);
    this->pump();
  }
  void shot(QWidget* w, const QString& name) { shoot(w, QStringLiteral("server_backup/") + name); }

  // The saved set of this type once the wizard's save reached the state.
  std::optional<BackupSet> savedSet(const std::string& type) {
    std::optional<BackupSet> found;
    this->pumpUntil([&] {
      for (const auto& s : this->appState().backupSets())
        if (s.backupType() == type) found = s;
      return found.has_value();
    });
    return found;
  }
  // Presses Backup Now on the set's card and waits for the run's end: its
  // final status ("completed", "failed", ...), or "" when it never ended.
  std::string backUpNow(const std::string& setId, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    this->click(QStringLiteral("serverSet.%1.run").arg(QString::fromStdString(setId)));
    if (!this->pumpUntil([&] { return this->appState().isSetRunning(setId); }, std::chrono::seconds(30))) return "";
    // The run's end is recorded after the set stops counting as running.
    if (!this->pumpUntil([&] { return !this->appState().isSetRunning(setId) && this->appState().runningCount() == 0; },
                         deadline))
      return "";
    this->pump();
    const auto jobs = this->db_.getBackupJobs(1);
    if (jobs.empty()) return "";
    if (jobs.front().errorMessage()) lastError_ = *jobs.front().errorMessage();
    return jobs.front().status();
  }
  // The set's restore points as the restore service lists them, newest first.
  std::vector<ManifestInfo> restorePoints(const BackupSet& set) {
    RealRestoreRunner::Options options;
    options.backendFactory = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
    RealRestoreRunner runner(this->userId(), {set}, options);
    std::vector<ManifestInfo> points;
    for (const ManifestInfo& m : runner.listManifests())
      if (m.backupSetId == set.id()) points.push_back(m);
    return points;
  }

  ServerBackupTab* tab_ = nullptr;
  std::string lastError_;
};

}  // namespace corvane::ui::testing
