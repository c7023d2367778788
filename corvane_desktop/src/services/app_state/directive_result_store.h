#pragma once
// DirectiveResultStore: the results of the account backend's directives,
// kept in the database (the "directive_results" setting) from the moment a
// directive finishes until a heartbeat has carried its result, and for a
// while after that.
//
//  - pending: results not yet delivered, in the order the directives
//    finished. A heartbeat sends them all; only a heartbeat that went through
//    removes the ones it carried, so a failed heartbeat, a crash or a closed
//    window loses none (they go again with the next heartbeat, and the
//    backend files a result under its directive id, so twice is harmless).
//  - answered: the delivered results of the last 30 days (at most 500), by
//    directive id. A directive the backend sends again whose id has a result
//    (pending or answered) is answered with that result and not run again,
//    so a restore or a pause is never carried out twice.
//
//  - running: the ids of directives under way. One still listed when the
//    store is next loaded was cut off (the window closed or crashed while it
//    ran); it becomes a failed result, so the backend hears of it and the
//    directive, perhaps half done, is not started again unasked.
//
// Results without a directive id ("unknown") are sent once and not
// remembered. The stored text is one JSON object {"pending": [result...],
// "answered": [{"directive_id", "result", "answered_at"}...], "running": [id...]};
// an unreadable text is logged and read as empty.
//
// Thread-safe: one mutex over a copy loaded on first use; every change is
// written through at once. One process (the window) writes it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "common/time_format.h"
#include "services/database/local_db.h"

namespace corvane {

inline constexpr const char* kDirectiveResultsSetting = "directive_results";

class DirectiveResultStore {
 public:
  explicit DirectiveResultStore(LocalDb& db);

  // The results waiting for a heartbeat, oldest first.
  std::vector<Json> pending();
  // The result already given for `directiveId` (pending or answered), if any.
  std::optional<Json> resultFor(const std::string& directiveId);
  // Marks a directive as under way (kept until its result is added).
  void started(const std::string& directiveId);
  // Keeps a new result (the JSON form of a DirectiveResult) as pending.
  void add(const Json& result);
  // Queues the known result of `directiveId` again unless it is pending
  // already; false when there is none.
  bool answerAgain(const std::string& directiveId, SystemTime now);
  // A heartbeat carrying `sent` went through: those results leave the
  // pending list and are remembered as answered at `now`.
  void delivered(const std::vector<Json>& sent, SystemTime now);

 private:
  struct Answered {
    std::string directiveId;
    Json result;
    SystemTime answeredAt;
  };
  void loadLocked();
  void saveLocked();
  void pruneLocked(SystemTime now);

  LocalDb& db_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Json> pending_;
  std::vector<Answered> answered_;
  std::vector<std::string> running_;
};

}  // namespace corvane
