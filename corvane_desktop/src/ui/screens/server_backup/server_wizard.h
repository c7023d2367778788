#pragma once
// ServerWizard: what the four server wizards share on top of the frame:
// the step index and busy flag (the frame only asks), the destination,
// schedule and review steps with their values, the name typed on Review,
// detection through the bridge (a result reaches the wizard only while it
// lives), and the save: busy on, the wizard's own blocking work on the
// executor (the SQL login into the vault), then AppState::addBackupSet on
// the loop, then the dialog closes as saved. A failed save ends busy, keeps
// every choice and shows "Could not save: <error>" on Review. GUI thread.
#include <functional>
#include <optional>
#include <vector>

#include "models/backup_set.h"
#include "ui/screens/server_backup/server_wizard_seams.h"
#include "ui/widgets/page_context.h"
#include "ui/wizard/wizard_destination_step.h"
#include "ui/wizard/wizard_review_step.h"
#include "ui/wizard/wizard_schedule_step.h"
#include "ui/wizard/wizard_shell.h"

namespace corvane::ui {

class ServerWizard : public WizardShell {
  Q_OBJECT
 public:
  bool busy() const { return busy_; }
  int currentStep() const { return step_; }

 protected:
  ServerWizard(PageContext& context, ServerWizardSeams ports, const QString& objectName, const QString& title,
               const QString& subtitle, const QString& icon, WizardSchedule schedule,
               std::vector<BackupDestination> allowedDestinations = {});

  // The wizard's steps as they stand; called on every change.
  virtual std::vector<WizardStepDef> steps() = 0;
  // Refreshes the wizard's own bodies and the review rows; called before
  // steps() on every change.
  virtual void update() {}
  void refresh();

  // The set's id (now in epoch ms, one more while that id is taken) and the
  // fields every wizard fills: name, type, metadata, schedule, destinations.
  BackupSetFields baseFields(const QString& suggestedName, const std::string& backupType, Json metadata) const;
  // `work` runs on the executor first and may raise; then the set is added.
  void save(BackupSet set, std::function<void()> work = {});

  PageContext& context_;
  ServerWizardSeams ports_;
  int step_ = 0;
  bool busy_ = false;
  WizardSchedule schedule_;
  WizardDestinations destinations_;
  QString typedName_;
  bool nameTyped_ = false;
  WizardDestinationStep* destinationStep_;
  WizardScheduleStep* scheduleStep_;
  WizardReviewStep* review_ = nullptr;

  // The review step, made once with the name it starts with.
  WizardReviewStep* reviewStep(const QString& initialName);
};

}  // namespace corvane::ui
