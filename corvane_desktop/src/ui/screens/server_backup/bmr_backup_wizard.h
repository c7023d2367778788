#pragma once
// BmrBackupWizard: creates one "bmr" backup set: the volumes (listed off
// the GUI thread; required ones ticked and fixed), the restore notes, a
// destination of cloud, Local PC or Network PC (a folder on a volume of the
// image is refused: every image would carry the earlier backups), the
// schedule and the review. Objects "bmrWizard.*", volume tiles
// "bmrWizard.volume.<i>". GUI thread.
#include <set>

#include "ui/screens/server_backup/server_wizard.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"

class QVBoxLayout;

namespace corvane::ui {

class WizardScanningPlaceholder;


class BmrBackupWizard : public ServerWizard {
  Q_OBJECT
 public:
  BmrBackupWizard(PageContext& context, ServerWizardSeams ports = machineServerWizardSeams());
  bool loading() const { return loading_; }
  std::vector<BmrVolume> selectedVolumes() const;
  QString suggestedName() const;

 protected:
  std::vector<WizardStepDef> steps() override;
  void update() override;

 private:
  void drawVolumes();

  bool loading_ = true;
  bool encrypted_ = false;
  std::vector<BmrVolume> volumes_;
  std::set<std::string> selected_;
  QString host_;
  QWidget* volumesBody_;
  WizardScanningPlaceholder* scanning_;
  QWidget* noVolume_;
  QVBoxLayout* volumeTiles_;
  std::vector<ChoiceTile> tiles_;
  QWidget* notesBody_;
};

}  // namespace corvane::ui
