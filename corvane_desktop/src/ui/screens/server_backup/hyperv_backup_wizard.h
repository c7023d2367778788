#pragma once
// HypervBackupWizard: creates one "hyperv" backup set over the virtual
// machines the application state lists (re-read on every change of the
// state; refreshed once after the wizard opens and by "Refresh"), with the
// application-aware flag, retained versions, destinations, a recovery-point
// preset or custom schedule and backup kind, and review. The presets keep
// their schedules and metadata; their texts say what runs. Objects
// "hypervWizard.*", VM tiles "hypervWizard.vm.<id>". GUI thread.
#include <map>
#include <set>

#include "ui/screens/server_backup/server_wizard.h"
#include "ui/screens/server_backup/server_wizard_rules.h"
#include "ui/screens/server_backup/server_wizard_widgets.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane::ui {

class Chip;
class WizardScanningPlaceholder;

class HypervBackupWizard : public ServerWizard {
  Q_OBJECT
 public:
  HypervBackupWizard(PageContext& context, ServerWizardSeams ports = machineServerWizardSeams());
  bool loading() const { return loading_; }
  std::vector<HypervVmInfo> selectedVms() const;
  QString suggestedName() const;
  const HypervChoices& choices() const { return choices_; }

 protected:
  std::vector<WizardStepDef> steps() override;
  void update() override;

 private:
  void buildMachinesStep();
  void buildOptionsStep();
  void buildScheduleStep();
  void addKindTiles(QVBoxLayout* custom);
  QWidget* buildSyntheticRow();
  // Saves the set the choices describe.
  void saveSet();
  void refreshVms();
  void applyPreset(const QString& id);
  // Brings the machine tiles up to date with the state's list, building at
  // most `budget` new ones (the first screenful whatever it says). The
  // tiles still missing are built a batch a turn of the loop once detection
  // has answered, so the step shows at once and the window keeps answering
  // however long the list.
  void drawVms(std::size_t budget);

  bool loading_ = true;
  std::set<std::string> selectedIds_;
  HypervChoices choices_;
  QWidget* vmBody_;
  WizardScanningPlaceholder* scanning_;
  QWidget* empty_;
  QVBoxLayout* vmTiles_;
  struct VmTile {
    ChoiceTile choice;
    Chip* state;
  };
  std::map<std::string, VmTile> tiles_;
  bool morePending_ = false;  // a later turn builds the tiles still missing
  QWidget* optionsBody_;
  QCheckBox* appAware_;
  QComboBox* retain_;
  QLabel* retainText_;
  QWidget* scheduleBody_;
  std::vector<ChoiceTile> presetTiles_;
  QWidget* customBox_;
  std::vector<ChoiceTile> kindTiles_;
  QWidget* syntheticRow_;
  QCheckBox* synthetic_;
};

}  // namespace corvane::ui
