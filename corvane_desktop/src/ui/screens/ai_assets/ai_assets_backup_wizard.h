#pragma once
// AiAssetsBackupWizard: creates this device's AI backup set, or edits it,
// in the wizard frame: Select assets, Destination, Schedule, Review. It
// keeps its own copy of the tab's scan, so a rescan in the tab meanwhile
// changes nothing here. Only detected candidates can be chosen; an id the
// set names that is not detected now stays out of the set.
//
// The Destination step says whether chunks are encrypted (asked of the key
// service on the executor when the wizard opens). The save runs through
// the bridge and then AppState::addBackupSet (creating) or updateBackupSet
// (editing: the stored set with only the wizard's fields changed); a
// failure ends busy, keeps every choice and shows "Could not save: <error>"
// on Review. The dialog closes as saved only after the state took the set.
// Objects "aiWizard.*": ".noneDetected", ".group.<type>",
// ".candidate.<id>" (tile) with ".check", ".line", ".path". GUI thread.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "models/backup_set.h"
#include "ui/screens/ai_assets/ai_assets_rules.h"
#include "ui/screens/ai_assets/ai_assets_seams.h"
#include "ui/widgets/page_context.h"
#include "ui/wizard/wizard_shell.h"

class QCheckBox;
class QVBoxLayout;

namespace corvane::ui {

class WizardDestinationStep;
class WizardReviewStep;
class WizardScheduleStep;
class WizardTile;

class AiAssetsBackupWizard : public WizardShell {
  Q_OBJECT
 public:
  AiAssetsBackupWizard(PageContext& context, std::vector<AiAssetCandidate> candidates,
                       const std::set<std::string>& enabledIds, std::optional<BackupSet> existing,
                       AiAssetsSeams seams = machineAiAssetsSeams());

  bool busy() const { return busy_; }
  int currentStep() const { return step_; }
  const std::set<std::string>& selected() const { return selected_; }
  std::vector<AiAssetCandidate> chosen() const { return aiChosen(candidates_, selected_); }
  QString suggestedName() const { return suggested_; }
  // Whether the key service said chunks are encrypted (false until it answered).
  bool encrypted() const { return encrypted_; }

 private:
  void buildSelection();
  void setSelected(const std::string& id, bool on);
  void refresh();
  std::vector<WizardStepDef> steps();
  void submit();

  PageContext& context_;
  AiAssetsSeams seams_;
  std::vector<AiAssetCandidate> candidates_;
  std::optional<BackupSet> existing_;
  int step_ = 0;
  bool busy_ = false;
  bool encrypted_ = false;
  std::set<std::string> selected_;
  WizardDestinations destinations_;
  WizardSchedule schedule_;
  QString name_;
  QString suggested_;
  QWidget* selectionBody_;
  struct CandidateTile {
    std::string id;
    WizardTile* tile;
    QCheckBox* check;
  };
  std::vector<CandidateTile> tiles_;
  WizardDestinationStep* destinationStep_;
  WizardScheduleStep* scheduleStep_;
  WizardReviewStep* review_;
};

}  // namespace corvane::ui
