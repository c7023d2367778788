/*
 * Takes a file restore from the click on Start to its completion view. startRestore() turns the
 * form's choice into a target and refuses a bad one on the spot; a bridge call then counts what
 * would be replaced, confirmReplacing() asks if needed, and run() hands a spec of callbacks to
 * startRestoreRun(). Those callbacks move the panel from step 2 to 3 and 4. starting_ spans the
 * whole path, so every way it can end has to clear the flag. jobId_ is set only between the run's
 * start and its finish, and confirmCancel() relies on it.
 */
#include "ui/screens/restore/restore_destination_panel.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtWidgets/QLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <filesystem>

#include "services/orchestration/file_restore_road.h"
#include "ui/helpers/restore_point_marks.h"
#include "ui/helpers/restore_run.h"
#include "ui/screens/restore/restore_destination_form.h"
#include "ui/screens/restore/restore_progress_views.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/confirm_stop.h"
#include "ui/widgets/decision_dialog.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

namespace {

using Spec = RestoreRunSpec<RestoreProgress, FileRestoreResult>;
using Outcome = Spec::Outcome;

// A path the restore may write to: a full one, never one that would land in
// the process's working folder.
bool isFullPath(const QString& text) { return std::filesystem::path(text.toStdString()).is_absolute(); }

// What the completion view shows for an outcome.
FileRestoreResult resultOf(const Outcome& o, const std::string& targetPath) {
  // The runner's own result is passed on, errors included. It is dereferenced unchecked, so a
  // finished outcome must carry a result.
  if (o.end == RestoreRunEnd::finished) return *o.result;
  FileRestoreResult r;
  r.success = false;
  // A cancelled run has no result of its own, so the counts come from its last progress report:
  // stopped after 12 files of 100 bytes, it shows 12 files and 1200 bytes. Without a report both
  // are 0.
  if (o.end == RestoreRunEnd::cancelled) {
    r.filesRestored = o.lastProgress ? o.lastProgress->filesDone : 0;
    r.bytesRestored = o.lastProgress ? o.lastProgress->bytesDone : 0;
    r.targetPath = targetPath;
    r.errors = {"Restore cancelled by user."};
  } else {
    // Counts and target path stay at their defaults here, so the view claims no restored files for
    // a run that failed.
    r.errors = {o.error};
  }
  return r;
}

// Builds the question without showing it. The codes given to the buttons, 0 for Cancel and 1 for
// the confirm label, are what confirmReplacing() tests in its answer.
DecisionDialog* replaceDialog(const QString& name, const QString& title, const QString& text,
                              const QString& confirmLabel) {
  auto* dialog = new DecisionDialog(name, title);
  dialog->setTitleIcon(QStringLiteral("warning"), AppTheme::warning());
  dialog->setFixedWidth(480);
  dialog->addText(text, true);
  auto* cancel = dialog->addButton(QStringLiteral("Cancel"), 0);
  auto* confirm = dialog->addButton(confirmLabel, 1);
  confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; }"
                                        " QPushButton:focus { border: 2px solid %2; }")
                             .arg(AppTheme::error().name(), AppTheme::ink().name()));
  // Cancel is the default: Enter and the first focus keep the files.
  cancel->setDefault(true);
  cancel->setFocus();
  // The text wraps, so its height depends on the width. The minimum is worked out for the fixed
  // 480 pixels; otherwise a long path could be cut off.
  if (QLayout* layout = dialog->layout(); layout && layout->hasHeightForWidth())
    dialog->setMinimumHeight(layout->totalHeightForWidth(480));
  return dialog;
}

}  // namespace

// The request is moved into request_, so the body must read the member and not the parameter. The
// original location is planned before the form exists because the form is told the outcome.
RestoreDestinationPanel::RestoreDestinationPanel(PageContext& context, FileRestoreRequest request,
                                                 const RestoreDestinationChoices& choices, QWidget* parent)
    : QWidget(parent), context_(context), request_(std::move(request)) {
  setObjectName(QStringLiteral("restore.destinationPanel"));
  original_ = planOriginalLocation(request_.restorePoint.includePaths, markedFiles());
  // Asked only when the plan itself gave no reason, so an earlier reason is not overwritten.
  if (!original_.unavailable) original_.unavailable = refusedOriginalRoots(original_);
  calls_ = realFileRestoreSeams(context_, request_.restorePoint);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget;
  column->addWidget(stack_);
  form_ = new RestoreDestinationForm(context_.presenter);
  restoring_ = new RestoringView(context_.bridge);
  completion_ = new CompletionView;
  stack_->addWidget(form_);
  stack_->addWidget(restoring_);
  stack_->addWidget(completion_);
  // A point without include paths leaves the choice enabled; startRestore() then refuses it with
  // the reason.
  if (original_.unavailable && !request_.restorePoint.includePaths.empty())
    form_->setOriginalUnavailable(QString::fromStdString(*original_.unavailable));
  // This must follow setOriginalUnavailable(): setChoices() falls back to the alternate location
  // only if it already knows the original one is unavailable.
  form_->setChoices(choices);

  connect(form_, &RestoreDestinationForm::backRequested, this, &RestoreDestinationPanel::backRequested);
  connect(form_, &RestoreDestinationForm::startRequested, this, &RestoreDestinationPanel::startRestore);
  connect(restoring_, &RestoringView::cancelRequested, this, &RestoreDestinationPanel::confirmCancel);
  connect(completion_, &CompletionView::doneRequested, this, &RestoreDestinationPanel::doneRequested);
}

// Directories are dropped, so marks that consist of folders alone count as nothing to restore.
std::vector<FileTreeNode> RestoreDestinationPanel::markedFiles() const {
  std::vector<FileTreeNode> files;
  for (const FileTreeNode& node : request_.files)
    if (!node.isDirectory) files.push_back(node);
  return files;
}

// Steps 2, 3 and 4 map to stack pages 0, 1 and 2, in the order the constructor added them. The
// page is switched before the signal, so a listener already finds the new view, and repeating the
// current step emits nothing.
void RestoreDestinationPanel::setStep(int step) {
  if (step_ == step) return;
  step_ = step;
  stack_->setCurrentIndex(step == 2 ? 0 : step == 3 ? 1 : 2);
  emit stepChanged(step);
}

void RestoreDestinationPanel::startRestore() {
  if (starting_) return;  // one start at a time; the first is still under way
  Presenter& presenter = context_.presenter;
  auto refuse = [&presenter](const QString& text) { presenter.showMessage(text, MessageKind::error); };
  if (markedFiles().empty()) return refuse(QStringLiteral("Please select at least one file to restore"));
  FileRestoreTarget target;
  switch (form_->mode()) {
    case RestoreDestinationMode::original:
      if (original_.unavailable) return refuse(QString::fromStdString(*original_.unavailable));
      target = original_;
      break;
    case RestoreDestinationMode::custom:
      if (form_->customFolder().isEmpty()) return refuse(QStringLiteral("Please select a destination folder"));
      if (!isFullPath(form_->customFolder()))
        return refuse(QStringLiteral("The destination folder must be a full path, such as ") +
                      restorePathExamples(thisHostSystem(), QDir::homePath()).folder);
      target = FolderTarget{form_->customFolder().toStdString()};
      break;
    case RestoreDestinationMode::zip:
      if (form_->zipPath().isEmpty()) return refuse(QStringLiteral("Please specify a ZIP file location"));
      if (!isFullPath(form_->zipPath()))
        return refuse(QStringLiteral("The ZIP file location must be a full path, such as ") +
                      restorePathExamples(thisHostSystem(), QDir::homePath()).zip);
      target = ZipTarget{form_->zipPath().toStdString()};
      break;
  }
  // Set only after the last check, so the refusals above need not clear it.
  starting_ = true;
  // What the restore would replace is read off the GUI thread (a slow or
  // remote folder must not freeze the window).
  auto existing = std::make_shared<std::int64_t>(0);
  // The first lambda works on copies and never touches the panel. The shared count carries its
  // answer to the second one, which gets it after the look has ended.
  context_.bridge.call(
      [target, existing] {
        // An original location can count many files, a ZIP path gives 0 or 1, and a folder target
        // matches neither branch and stays at 0.
        if (const auto* plan = std::get_if<OriginalLocationPlan>(&target)) *existing = countExistingTargets(*plan);
        else if (const auto* zip = std::get_if<ZipTarget>(&target)) *existing = std::filesystem::exists(zip->path);
      },
      this,
      [this, target, existing](std::exception_ptr error) {
        // Clearing the flag lets the user press Start again; the panel is still on step 2.
        if (error) {
          starting_ = false;
          AppStateBridge::logError(error);
          context_.presenter.showMessage(QStringLiteral("Could not check the destination: ") +
                                             QString::fromStdString(exceptionWhat(error)),
                                         MessageKind::error);
          return;
        }
        confirmReplacing(target, *existing);
      });
}

void RestoreDestinationPanel::confirmReplacing(FileRestoreTarget target, std::int64_t existing) {
  if (existing < 1 || std::holds_alternative<FolderTarget>(target)) return run(std::move(target));
  DecisionDialog* dialog;
  // Folder targets have returned above, so whatever is not a ZIP here is an original location.
  if (const auto* zip = std::get_if<ZipTarget>(&target)) {
    dialog = replaceDialog(QStringLiteral("restore.replaceZip"), QStringLiteral("Replace existing ZIP file?"),
                           QString::fromStdString(zip->path) +
                               QStringLiteral(" already exists. The restore replaces it with a new archive."),
                           QStringLiteral("Replace"));
  } else {
    dialog = replaceDialog(
        QStringLiteral("restore.overwrite"), QStringLiteral("Overwrite %1 existing files?").arg(existing),
        QStringLiteral("%1 of the files to restore already exist where they were backed up from. Restoring replaces "
                       "them with the backed-up versions; what they hold now is lost.")
            .arg(existing),
        QStringLiteral("Overwrite"));
  }
  // The answer may come after the panel is gone. Nothing has started by then, so the restore is
  // simply dropped.
  QPointer<RestoreDestinationPanel> self(this);
  context_.presenter.ask(dialog, [self, target = std::move(target)](int code) mutable {
    if (!self) return;
    if (code != 1) {
      self->starting_ = false;
      return;
    }
    self->run(std::move(target));
  });
}

void RestoreDestinationPanel::run(FileRestoreTarget target) {
  const ManifestInfo& point = request_.restorePoint;
  std::vector<FileTreeNode> files = markedFiles();
  // Taken now because the target is moved into spec.run below.
  const std::string targetText = targetPathText(target);
  Spec spec;
  // The registration and the notifications are the command line's too.
  static_cast<FileRestoreRunSpec&>(spec) = fileRestoreRunSpec(point, files);
  spec.manifest = point.manifest;
  // Captures no part of the panel, so the run can outlive it.
  spec.run = [calls = calls_, target = std::move(target), files = std::move(files)](const CancellationToken& token,
                                                                                     const Spec::Report& report) {
    return runFileRestore(calls, target, files, token, report);
  };
  // The view is reset before it is shown, so figures of an earlier run do not appear.
  spec.onStarted = [this](const std::string& jobId) {
    jobId_ = jobId;
    restoring_->reset();
    setStep(3);
  };
  spec.onProgress = [this](const RestoreProgress& p) { restoring_->setProgress(p); };
  spec.onFinished = [this, targetText](const Outcome& o) {
    // Cleared before step 4 is announced, so a listener to stepChanged() no longer sees a running
    // job.
    jobId_.reset();
    starting_ = false;
    // A run that ended early restored less than the point holds anyway;
    // one that finished says what the point itself lacks.
    completion_->setResult(resultOf(o, targetText), o.end == RestoreRunEnd::finished
                                                        ? restorePointLacksSentence(request_.restorePoint)
                                                        : QString());
    setStep(4);
  };
  // Reached when the start sequence stops short, for instance because the set is already being
  // restored. The panel stays on step 2 and can start again.
  spec.onNotStarted = [this] { starting_ = false; };
  startRestoreRun(context_, this, std::move(spec));
}

// Does nothing if the run has ended in the meantime, so no question is asked about a finished job.
void RestoreDestinationPanel::confirmCancel() {
  AppState& state = context_.bridge.state();
  auto stillRunning = [&state](const std::string& jobId) {
    for (const BackupJob& job : state.activeRestores())
      if (job.id() == jobId) return true;
    return false;
  };
  if (!jobId_ || !stillRunning(*jobId_)) return;
  // Copies, because the dialog can outlive both the panel and jobId_.
  const std::string jobId = *jobId_;
  const std::string setId = request_.restorePoint.backupSetId;
  QPointer<AppStateBridge> bridge(&context_.bridge);
  confirmStop(context_.presenter, QStringLiteral("Cancel running restore?"), fileRestoreCancelText(),
              QStringLiteral("Cancel restore"), [bridge, jobId, setId](bool yes) {
                // The user asked to stop this run: it is stopped even when the
                // page has gone meanwhile, but never another run of the set.
                if (!yes || !bridge) return;
                // cancelRestore() goes by set, not by job. The job is looked up again because it
                // may have ended while the question was open and another run of the set begun.
                AppState& state = bridge->state();
                for (const BackupJob& job : state.activeRestores())
                  if (job.id() == jobId) return state.cancelRestore(setId);
              });
}

}  // namespace corvane::ui
