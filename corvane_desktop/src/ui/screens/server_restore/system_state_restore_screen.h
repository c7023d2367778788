#pragma once
// SystemStateRestoreScreen: the pushed page that restores Windows System
// State from one "sysstate" restore point. The confirmation panel shows what
// the point holds (source computer, wbadmin version, file count, the five
// roles with those captured marked) and the reboot warning, which becomes
// the Directory Services Restore Mode warning when Active Directory was
// captured; "Restore System State" is enabled only while the confirmation
// box is ticked. The run goes through startRestoreRun (key step, the
// running-restore refusal, registration, the runner on a worker, the job
// ended in every case); the restoring panel follows the runner's chunks and
// hides "Cancel restore" once wbadmin runs, since a cancel no longer reaches
// it. The result panel offers "Reboot Now" after a success, which asks the
// operating system's shutdown.exe for an immediate restart, and keeps the
// staging folder's path in view after a failure. An error raised before any
// work ends on the result panel's failure form, a cancellation back on the
// confirmation panel. Closing the page never stops a run. GUI thread; the
// runner and shutdown.exe run on the bridge's executor.
#include <optional>
#include <string>

#include "services/catalog/manifest_info.h"
#include "ui/screens/server_restore/server_restore_page.h"
#include "ui/screens/server_restore/system_state_restore_rules.h"

class QCheckBox;
class QVBoxLayout;

namespace corvane::ui {

class SystemStateRestoreScreen : public ServerRestorePage {
  Q_OBJECT
 public:
  SystemStateRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent = nullptr);
  SystemStateRestoreScreen(PageContext& context, ManifestInfo restorePoint, ServerRestoreSeams ports,
                           QWidget* parent = nullptr);

  const std::optional<SystemStateRestoreResult>& result() const { return result_; }

 private:
  void buildConfirmationPanel();
  void showResult(const SystemStateRestoreResult& result);
  void runRestore() override;
  void rebootNow();
  bool hasResult() const override { return result_.has_value(); }
  void drawSelection() override;
  void drawRestoring() override;

  SystemStateFacts facts_;
  std::optional<SystemStateRestoreProgress> progress_;
  std::optional<SystemStateRestoreResult> result_;
  bool rebooting_ = false;

  QCheckBox* confirm_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* reboot_ = nullptr;
};

}  // namespace corvane::ui
