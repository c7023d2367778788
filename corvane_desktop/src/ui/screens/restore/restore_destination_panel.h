#pragma once
// RestoreDestinationPanel: the last steps of the Restore page's file
// restore, for one FileRestoreRequest: the Destination step (2), the
// restoring view (3) and the completion view (4); stepChanged() tells the
// page which one shows.
//
// "Start Restore" checks, in this order, with a red message for each:
// marked files ("Please select at least one file to restore"); the chosen
// place: the original location must be known for every file
// (restore_original_location.h), a folder or ZIP path must be given
// ("Please select a destination folder", "Please specify a ZIP file
// location") and be a full path. Then, off the GUI thread, what the
// restore would replace is looked at: "Overwrite <n> existing files?" for
// files already in their original place, "Replace existing ZIP file?" for
// an existing archive, each with Cancel as the default. Then the shared
// start sequence (ui/helpers/restore_run.h): the key step, "Restore already
// in progress", "Restore Started", the registered run with its progress,
// and the outcome: "Restore Completed" / "Restore Finished with Errors"
// ("<n> files restored to <path>"), "Restore Cancelled" ("<n> files
// restored before cancel") or "Restore Failed" (the error), raised even
// when the page is gone. Both cancel buttons confirm through confirmStop
// and cancel through AppState::cancelRestore. "Back" asks for step 1
// (backRequested), "Done" for a fresh Source step (doneRequested).
//
// The run goes on when the panel is destroyed; the panel then hears nothing
// of it. GUI thread.
#include <QtWidgets/QWidget>

#include <optional>
#include <string>

#include "ui/screens/restore/file_restore_request.h"
#include "ui/screens/restore/restore_destination_form.h"
#include "ui/screens/restore/restore_destination_run.h"

class QStackedWidget;

namespace corvane::ui {

struct PageContext;
class CompletionView;
class RestoreDestinationForm;
class RestoringView;

class RestoreDestinationPanel : public QWidget {
  Q_OBJECT
 public:
  // The form starts from `choices` (what the user chose when the step was
  // last shown).
  RestoreDestinationPanel(PageContext& context, FileRestoreRequest request,
                          const RestoreDestinationChoices& choices = {}, QWidget* parent = nullptr);

  // The runner the panel calls (tests); realFileRestoreSeams by default.
  void setCalls(FileRestoreSeams calls) { calls_ = std::move(calls); }
  int step() const { return step_; }
  // The registered job of the run this panel started, while it runs.
  const std::optional<std::string>& runningJobId() const { return jobId_; }
  RestoreDestinationForm* form() const { return form_; }

 signals:
  void backRequested();
  void doneRequested();
  void stepChanged(int step);

 private:
  void startRestore();
  // Asks before the restore replaces anything, then runs.
  void confirmReplacing(FileRestoreTarget target, std::int64_t existing);
  void run(FileRestoreTarget target);
  void confirmCancel();
  void setStep(int step);
  std::vector<FileTreeNode> markedFiles() const;

  PageContext& context_;
  FileRestoreRequest request_;
  OriginalLocationPlan original_;
  FileRestoreSeams calls_;
  QStackedWidget* stack_;
  RestoreDestinationForm* form_;
  RestoringView* restoring_;
  CompletionView* completion_;
  int step_ = 2;
  bool starting_ = false;  // a start is between its click and its run's end
  std::optional<std::string> jobId_;
};

}  // namespace corvane::ui
