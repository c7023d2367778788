#pragma once
// The window's answer when a restore of the set is under way (the restore
// road's refusal, restore_run.h): when AppState::isRestoreRunning holds for
// the set, it shows "Restore already in progress" naming the running job's
// set ("this set" when the state has no such job) and answers true; the page
// then starts nothing. GUI thread.
#include <string>

namespace corvane::ui {

struct PageContext;

bool refuseWhileRestoreRuns(PageContext& context, const std::string& setId);

}  // namespace corvane::ui
