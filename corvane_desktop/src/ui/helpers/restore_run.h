#pragma once
// startRestoreRun: a restore page's "start", from its key step to the end of
// its run, shared by the file restore and the four server restore pages. The
// run itself goes the restore road (AppState::runRestore, the
// RestoreOrchestrator) that the command line's `restore run` takes too; this
// adds what only the window has. The page makes its own input checks first;
// then, in this order:
//  1. the key step (cross_machine_import_helper.h) over `manifest`, when
//     one is given: aborted stops silently; failed stops with the red
//     message of the outcome, or "Import failed." (only while the page
//     lives);
//  2. the road's refusal of a set with a restore under way: "Restore already
//     in progress", naming the running job's set (restore_guard.h); with the
//     page gone, the start is dropped and logged instead;
//  3. the road's run: `startNotice` as a desktop notification, the job with
//     the set id and name, `totalBytes` and `itemCount`, `onStarted(jobId)`,
//     `run(token, report)` on a worker (never on the GUI thread) with its
//     progress paced to the GUI thread (`progressUpdate`, `onProgress`), the
//     outcome (finished, cancelled, failed) with `outcomeNotice` raised even
//     when the page is gone and `onFinished`, and the job's end, last.
// A start that passes step 1 runs even when the page was closed during the
// key step: the user asked for it, and only the page's own views are
// dropped. Once the window's bridge is gone nothing more touches the state.
//
// The page callbacks (`onStarted`, `onProgress`, `onFinished`,
// `onNotStarted`) run on the GUI thread and only while `owner` lives.
// Cancelling stays the page's: confirmStop, then AppState::cancelRestore
// with the set id, which cancels the token; the runner then raises
// BackupCancelledException at its next boundary.
//
// Threads: call on the GUI thread. `run` runs on a worker; everything else
// on the GUI thread.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <optional>
#include <string>

#include "models/json_reading.h"
#include "services/orchestration/restore_orchestrator.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

// The restore road's RestoreRunSpec with what only a page gives: the
// restore point's manifest for the key step, and the start that never began.
template <class Progress, class Result>
struct RestoreRunSpec : corvane::RestoreRunSpec<Progress, Result> {
  // The restore point's resolved manifest map for the key step; none skips it.
  std::optional<Json> manifest;
  // The start stopped at step 1 or 2 (nothing was registered).
  std::function<void()> onNotStarted;
};

namespace restore_run_detail {

// Step 1; `go` runs on the GUI thread when the key step lets the run
// through, `stopped` (only while `owner` lives) when it does not.
void passKeyStep(PageContext& context, QObject* owner, const std::optional<Json>& manifest, std::function<void()> go,
                 std::function<void()> stopped);

// Step 2's answer: the dialog while the page lives, a log line once it is gone.
void refused(PageContext& context, QObject* owner, const std::string& setId, const std::function<void()>& stopped);

// Wraps a page callback so that it runs only while `owner` and the bridge live.
template <class... Args>
std::function<void(const Args&...)> whileAlive(QPointer<QObject> owner, QPointer<AppStateBridge> bridge,
                                               std::function<void(const Args&...)> callback) {
  if (!callback) return {};
  return [owner, bridge, callback = std::move(callback)](const Args&... args) {
    if (owner && bridge) callback(args...);
  };
}

}  // namespace restore_run_detail

template <class Progress, class Result>
void startRestoreRun(PageContext& context, QObject* owner, RestoreRunSpec<Progress, Result> spec) {
  using namespace restore_run_detail;
  QPointer<QObject> guard(owner);
  QPointer<AppStateBridge> bridge(&context.bridge);
  std::optional<Json> manifest = std::move(spec.manifest);
  std::function<void()> stopped = std::move(spec.onNotStarted);
  corvane::RestoreRunSpec<Progress, Result> road = std::move(spec);
  road.onStarted = whileAlive(guard, bridge, std::move(road.onStarted));
  road.onProgress = whileAlive(guard, bridge, std::move(road.onProgress));
  road.onFinished = whileAlive(guard, bridge, std::move(road.onFinished));
  PageContext* ctx = &context;
  road.onRefused = [ctx, guard, setId = road.setId, stopped](const BackupJob&) { refused(*ctx, guard, setId, stopped); };
  auto go = [bridge, road = std::move(road)]() mutable {
    if (bridge) bridge->state().runRestore(std::move(road));
  };
  passKeyStep(context, owner, manifest, std::move(go), std::move(stopped));
}

}  // namespace corvane::ui
