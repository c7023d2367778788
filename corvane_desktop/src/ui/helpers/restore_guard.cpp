/*
 * Asks the state whether the set has a restore running; only a yes goes on to look up the job's
 * name, show the dialog and return true.
 */
#include "ui/helpers/restore_guard.h"

#include "ui/widgets/page_context.h"
#include "ui/widgets/restore_in_progress_dialog.h"

namespace corvane::ui {

bool refuseWhileRestoreRuns(PageContext& context, const std::string& setId) {
  AppState& state = context.bridge.state();
  if (!state.isRestoreRunning(setId)) return false;
  std::optional<QString> name;
  if (const auto job = state.activeRestoreForSet(setId)) name = QString::fromStdString(job->backupSetName());
  showRestoreInProgressDialog(context.presenter, name);
  return true;
}

}  // namespace corvane::ui
