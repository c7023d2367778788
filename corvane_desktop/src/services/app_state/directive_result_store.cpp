/*
 * Keeps three lists in memory, pending, answered and running, and mirrors them as one JSON text in
 * a single database setting. A directive's id enters running when it starts, its result moves to
 * pending when it ends, and delivery moves that on to answered. The public methods take the mutex
 * and load the stored text before they touch a list, and those that change one write everything
 * back before they release it. The methods ending in Locked rely on their caller holding the
 * mutex.
 */
#include "services/app_state/directive_result_store.h"

#include <algorithm>
#include <chrono>

#include "services/app_state/app_state_log.h"

namespace corvane {

namespace {

constexpr auto kAnsweredKeptFor = std::chrono::hours(24 * 30);
constexpr std::size_t kAnsweredKeptAtMost = 500;
// Counts as no id at all, so several results carrying it can wait side by side without replacing
// one another.
constexpr const char* kUnknownId = "unknown";
constexpr const char* kCutOff = "The application closed before this directive finished";

// The directive id of a result; empty when it has none worth remembering.
std::string idOf(const Json& result) {
  if (!result.is_object()) return "";
  auto it = result.find("directive_id");
  if (it == result.end() || !it->is_string()) return "";
  std::string id = it->get<std::string>();
  return id == kUnknownId ? "" : id;
}

}  // namespace

DirectiveResultStore::DirectiveResultStore(LocalDb& db) : db_(db) {}

// Reads the setting once per store. Stored running ids do not go back into running_; each becomes
// a failed pending result instead.
void DirectiveResultStore::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  const std::optional<std::string> text = db_.getSetting(kDirectiveResultsSetting);
  if (!text || text->empty()) return;
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // check catches.
  const Json stored = Json::parse(*text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) {
    logAppState("stored directive results are unreadable; starting with none");
    return;
  }
  if (auto p = stored.find("pending"); p != stored.end() && p->is_array()) {
    for (const Json& r : *p)
      if (r.is_object()) pending_.push_back(r);
  }
  if (auto a = stored.find("answered"); a != stored.end() && a->is_array()) {
    for (const Json& e : *a) {
      if (!e.is_object() || !e.contains("directive_id") || !e["directive_id"].is_string()) continue;
      if (!e.contains("result") || !e["result"].is_object()) continue;
      // An entry without a usable time counts as answered at the epoch: it can still answer until
      // the next prune drops it as too old.
      const std::int64_t at = e.contains("answered_at") && e["answered_at"].is_number_integer()
                                  ? e["answered_at"].get<std::int64_t>()
                                  : 0;
      answered_.push_back({e["directive_id"].get<std::string>(), e["result"], fromEpochMillis(at)});
    }
  }
  // Directives that were under way when the last process ended.
  bool cutOff = false;
  if (auto r = stored.find("running"); r != stored.end() && r->is_array()) {
    for (const Json& id : *r) {
      if (!id.is_string() || id.get<std::string>().empty()) continue;
      pending_.push_back({{"directive_id", id}, {"status", "failed"}, {"error_message", kCutOff}});
      cutOff = true;
    }
  }
  // Written at once, with running now empty, so that a later load does not turn the same ids into
  // failures a second time.
  if (cutOff) saveLocked();
}

void DirectiveResultStore::saveLocked() {
  Json answered = Json::array();
  for (const Answered& a : answered_)
    answered.push_back({{"directive_id", a.directiveId}, {"result", a.result}, {"answered_at", epochMillis(a.answeredAt)}});
  db_.saveSetting(kDirectiveResultsSetting,
                  Json{{"pending", pending_}, {"answered", answered}, {"running", running_}}.dump());
}

// Drops by age first, then by number. An entry exactly 30 days old stays, as the comparison is
// strict.
void DirectiveResultStore::pruneLocked(SystemTime now) {
  std::erase_if(answered_, [&](const Answered& a) { return now - a.answeredAt > kAnsweredKeptFor; });
  // Cutting from the front removes the oldest, because deliveries append at the end: with 503
  // entries the first 3 go.
  if (answered_.size() > kAnsweredKeptAtMost)
    answered_.erase(answered_.begin(), answered_.begin() + static_cast<std::ptrdiff_t>(answered_.size() - kAnsweredKeptAtMost));
}

std::vector<Json> DirectiveResultStore::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  return pending_;
}

// Pending is searched first, so a newer result still waiting wins over an older one already
// delivered for the same id.
std::optional<Json> DirectiveResultStore::resultFor(const std::string& directiveId) {
  if (directiveId.empty() || directiveId == kUnknownId) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  for (const Json& r : pending_)
    if (idOf(r) == directiveId) return r;
  for (auto it = answered_.rbegin(); it != answered_.rend(); ++it)
    if (it->directiveId == directiveId) return it->result;
  return std::nullopt;
}

// Must be called before the directive's work begins: the id saved here is what lets the next load
// recognise one that was cut off.
void DirectiveResultStore::started(const std::string& directiveId) {
  if (directiveId.empty() || directiveId == kUnknownId) return;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  if (std::find(running_.begin(), running_.end(), directiveId) != running_.end()) return;
  running_.push_back(directiveId);
  saveLocked();
}

// Leaving running and entering pending go out in the same write, so the stored text does not show
// a finished directive in neither list.
void DirectiveResultStore::add(const Json& result) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  const std::string id = idOf(result);
  std::erase(running_, id);
  if (!id.empty()) {
    // One result per directive: a newer one replaces a pending one in place.
    for (Json& r : pending_) {
      if (idOf(r) != id) continue;
      r = result;
      saveLocked();
      return;
    }
  }
  pending_.push_back(result);
  saveLocked();
}

bool DirectiveResultStore::answerAgain(const std::string& directiveId, SystemTime now) {
  if (directiveId.empty() || directiveId == kUnknownId) return false;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  for (const Json& r : pending_)
    if (idOf(r) == directiveId) return true;
  for (auto it = answered_.rbegin(); it != answered_.rend(); ++it) {
    if (it->directiveId != directiveId) continue;
    // The result is copied before the prune, which may remove this very entry and invalidates the
    // iterator; hence the return without another step of the loop.
    pending_.push_back(it->result);
    pruneLocked(now);
    saveLocked();
    return true;
  }
  return false;
}

// The lock is not held while a heartbeat is under way, so pending may have changed since `sent`
// was taken from it.
void DirectiveResultStore::delivered(const std::vector<Json>& sent, SystemTime now) {
  if (sent.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  for (const Json& s : sent) {
    // The carried copy itself leaves (results without an id are matched by
    // their whole text); a result that replaced it meanwhile stays.
    auto it = std::find(pending_.begin(), pending_.end(), s);
    if (it != pending_.end()) pending_.erase(it);
    const std::string id = idOf(s);
    if (id.empty()) continue;
    // Removing the earlier entry keeps one per id and moves it to the end with a fresh time, so a
    // repeated answer starts its 30 days anew.
    std::erase_if(answered_, [&](const Answered& a) { return a.directiveId == id; });
    answered_.push_back({id, s, now});
  }
  pruneLocked(now);
  saveLocked();
}

}  // namespace corvane
