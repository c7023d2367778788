#pragma once
// UpdateService: the window's scheduled update checks. Once started it
// checks 10 seconds later and then every 6 hours; a check is left out while
// the guard says a backup runs. A check's result passes the user's choices
// ("Skip this version" rows, the "Remind tomorrow" snooze, both in the local
// database; a mandatory update passes both) and is published: `lastInfo`
// changes at once and every listener hears the value in a later turn of the
// loop, so a listener added after a publication hears only later values.
//
// Threads: every operation runs on the event loop it was built with; the
// manifest fetch (the injected check, blocking for up to 15 seconds) runs on
// the executor and its result comes back to the loop. Checks are not
// serialised: a periodic tick and checkNow may overlap, and the one that
// finishes last sets lastInfo. The service must outlive the loop's tasks or
// be destroyed on the loop (pending continuations then do nothing).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/time_format.h"
#include "services/runtime/clock.h"
#include "services/runtime/event_loop.h"
#include "services/runtime/executor.h"
#include "services/update/update_info.h"

namespace corvane {

class LocalDb;

struct UpdateServiceTimings {
  std::chrono::milliseconds firstCheck{std::chrono::seconds(10)};
  std::chrono::milliseconds period{std::chrono::hours(6)};
};

class UpdateService {
 public:
  // Fetches and reads the manifest; runs on a worker and never raises for a
  // network or manifest problem (those give no update).
  using Check = std::function<std::optional<UpdateInfo>()>;
  using Listener = std::function<void(const std::optional<UpdateInfo>&)>;
  using Guard = std::function<bool()>;

  // An empty `check` is UpdateChecker::checkForUpdate over `db`'s settings.
  UpdateService(runtime::EventLoop& loop, runtime::Executor& executor, const runtime::Clock& clock, LocalDb& db,
                Check check = {}, UpdateServiceTimings timings = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Begins the schedule; nothing happens while a schedule exists, so a
  // second start only keeps the first one's timing.
  void start();
  // Cancels the schedule; lastInfo, the guard and the listeners stay.
  void stop();
  // Whether a schedule exists (waiting for its first check, or periodic).
  bool scheduled() const;

  // True while checks must be left out (a backup runs); none: never.
  void setGuard(Guard guard) { guard_ = std::move(guard); }

  // One check now; `done` hears its result on the loop (lastInfo when the
  // guard held it back or the skip and snooze rows could not be read).
  void checkNow(std::function<void(const std::optional<UpdateInfo>&)> done = {});

  // "Skip this version": stored for the version text, then none is published.
  void markSkipped(const std::string& version);
  // "Remind tomorrow": every update that is not mandatory is held back until
  // `until`; then none is published.
  void snoozeUntil(SystemTime until);

  const std::optional<UpdateInfo>& lastInfo() const { return lastInfo_; }
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  void scheduleTick();
  void runCheck(std::function<void(const std::optional<UpdateInfo>&)> done);
  // The check's result after the skip and snooze rows (may raise on a database failure).
  std::optional<UpdateInfo> filtered(const std::optional<UpdateInfo>& found);
  void publish(const std::optional<UpdateInfo>& value);

  runtime::EventLoop& loop_;
  runtime::Executor& executor_;
  const runtime::Clock& clock_;
  LocalDb& db_;
  Check check_;
  UpdateServiceTimings timings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  runtime::TimerHandle firstTimer_;
  runtime::TimerHandle periodicTimer_;
  Guard guard_;
  std::optional<UpdateInfo> lastInfo_;
  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
};

}  // namespace corvane
