/*
 * Keeps the choices of a server wizard and redraws from them after every change. The steps report
 * through callbacks that store the new value and call refresh(), which writes the values back to
 * the steps and renders the frame. On saving, the derived wizard's own work runs first, then the
 * set is added, and only then does the dialog close.
 */
#include "ui/screens/server_backup/server_wizard.h"

#include "ui/bridge/error_text.h"
#include "ui/screens/server_backup/server_wizard_rules.h"

namespace corvane::ui {

ServerWizard::ServerWizard(PageContext& context, ServerWizardSeams ports, const QString& objectName,
                           const QString& title, const QString& subtitle, const QString& icon,
                           WizardSchedule schedule, std::vector<BackupDestination> allowedDestinations)
    : WizardShell(context.bridge, objectName, title, subtitle, icon, QStringLiteral("Create Backup Set")),
      context_(context),
      ports_(std::move(ports)),
      schedule_(std::move(schedule)) {
  // The constructor only wires callbacks. steps() is pure virtual here, so the first refresh() has
  // to wait until the derived class is constructed.
  onStepChanged = [this](int index) {
    step_ = index;
    refresh();
  };
  destinationStep_ = new WizardDestinationStep(context.presenter, std::move(allowedDestinations));
  destinationStep_->onChanged = [this](const WizardDestinations& value) {
    destinations_ = value;
    refresh();
  };
  scheduleStep_ = new WizardScheduleStep(context.presenter);
  scheduleStep_->onChanged = [this](const WizardSchedule& value) {
    schedule_ = value;
    refresh();
  };
}

// `initialName` counts on the first call only; later calls return the same step with whatever was
// typed.
WizardReviewStep* ServerWizard::reviewStep(const QString& initialName) {
  if (!review_) {
    review_ = new WizardReviewStep(initialName);
    review_->onNameChanged = [this](const QString& text) {
      typedName_ = text;
      nameTyped_ = true;
      refresh();
    };
  }
  return review_;
}

// update() comes before steps() so that the steps are built from bodies already brought up to
// date.
void ServerWizard::refresh() {
  destinationStep_->setValue(destinations_);
  scheduleStep_->setValue(schedule_);
  update();
  render({steps(), step_, busy_});
}

BackupSetFields ServerWizard::baseFields(const QString& suggestedName, const std::string& backupType,
                                         Json metadata) const {
  BackupSetFields f;
  f.id = context_.bridge.state().newBackupSetId(ports_.nowMs());
  // Clearing the name leaves nameTyped_ true, but chosenSetName then falls back to the suggestion.
  f.name = chosenSetName(nameTyped_ ? typedName_ : QString(), suggestedName).toStdString();
  f.backupType = backupType;
  f.typeMetadata = std::move(metadata);
  f.enabled = true;
  f.vssEnabled = true;
  schedule_.applyTo(f);
  destinations_.applyTo(f);
  return f;
}

void ServerWizard::save(BackupSet set, std::function<void()> work) {
  // A second save while one is under way does nothing. busy_ is cleared on failure only; success
  // closes the dialog.
  if (busy_) return;
  busy_ = true;
  if (review_) review_->setFailure(std::nullopt);
  refresh();
  auto fail = [this](std::exception_ptr error) {
    busy_ = false;
    const QString why = errorText(error);
    if (review_) review_->setFailure(QStringLiteral("Could not save: ") + why);
    refresh();
  };
  // An empty std::function would throw when called, so a do-nothing one stands in and both cases
  // take the same path.
  context_.bridge.call(work ? std::move(work) : [] {}, this,
                       [this, set = std::move(set), fail](std::exception_ptr error) {
                         if (error) return fail(error);
                         // A failure to add the set is reported in the same way as a failure of
                         // the work before it.
                         try {
                           context_.bridge.state().addBackupSet(set);
                         } catch (...) {
                           return fail(std::current_exception());
                         }
                         closeSaved();
                       });
}

}  // namespace corvane::ui
