#pragma once
// SystemStateBackupWizard: creates one "sysstate" backup set. Step 1 shows
// the eight System State components, the optional ones by the server roles
// detected off the GUI thread (nothing to choose); then destinations,
// schedule and review. The detected roles are saved as roles_detected.
// Objects "sysstateWizard.*", component rows "sysstateWizard.component.<i>".
// GUI thread.
#include "ui/screens/server_backup/server_wizard.h"

namespace corvane::ui {

class WizardScanningPlaceholder;

class SystemStateBackupWizard : public ServerWizard {
  Q_OBJECT
 public:
  SystemStateBackupWizard(PageContext& context, ServerWizardSeams ports = machineServerWizardSeams());
  bool loading() const { return loading_; }
  QString suggestedName() const;

 protected:
  std::vector<WizardStepDef> steps() override;
  void update() override;

 private:
  void drawComponents();

  bool loading_ = true;
  SystemStateRoles roles_;
  QString host_;
  QWidget* componentsBody_;
  WizardScanningPlaceholder* scanning_;
  QWidget* rows_;
};

}  // namespace corvane::ui
