/*
 * Keeps a note of each take-over under way as a row in the settings table, keyed by the set's id,
 * so it outlives the process that wrote it. The note is stored as a small JSON object and read
 * back through one parser, for a single set or in a scan over the noted ones. A note that does not
 * parse is not returned, and it stays in the table.
 */
#include "services/sync/take_over_journal.h"

#include <iostream>

#include "common/visible_text.h"

namespace corvane {

namespace {

constexpr const char* kPendingPrefix = "set_take_over_pending:";
// The first key after every "set_take_over_pending:<id>".
constexpr const char* kPendingEnd = "set_take_over_pending;";

// Parsing does not throw: text that is no JSON gives a discarded value, which is no object, so it
// ends as nullopt like a missing or non-string field.
std::optional<PendingTakeOver> parsePending(const std::string& setId, const std::string& text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto at = j.find("taken_over_at");
  auto user = j.find("store_user");
  if (at == j.end() || !at->is_string() || user == j.end() || !user->is_string()) return std::nullopt;
  return PendingTakeOver{setId, at->get<std::string>(), user->get<std::string>()};
}

}  // namespace

void recordTakeOverPending(LocalDb& db, const PendingTakeOver& pending) {
  db.saveSetting(kPendingPrefix + pending.setId,
                 Json{{"taken_over_at", pending.takenOverAt}, {"store_user", pending.storeUser}}.dump());
}

std::vector<PendingTakeOver> pendingTakeOvers(LocalDb& db) {
  std::vector<PendingTakeOver> out;
  const std::string prefix = kPendingPrefix;
  // ';' comes right after ':' in ASCII, so with keys compared by bytes the range takes in
  // "set_take_over_pending:docs" and ends before unrelated names.
  for (const Json& row : db.db().query("SELECT key, value FROM settings WHERE key >= ? AND key < ?",
                                       {prefix, std::string(kPendingEnd)})) {
    if (!row["key"].is_string() || !row["value"].is_string()) continue;
    const std::string setId = row["key"].get<std::string>().substr(prefix.size());
    if (std::optional<PendingTakeOver> pending = parsePending(setId, row["value"].get<std::string>())) {
      out.push_back(std::move(*pending));
    } else {
      std::cerr << "SetTakeOver: the record of a take-over of set " << oneLineText(setId)
                << " under way does not read; it is passed over" << std::endl;
    }
  }
  return out;
}

// nullopt means either no row or one that does not read, here without a diagnostic line.
std::optional<PendingTakeOver> pendingTakeOverOf(LocalDb& db, const std::string& setId) {
  const std::optional<std::string> text = db.getSetting(kPendingPrefix + setId);
  if (!text) return std::nullopt;
  return parsePending(setId, *text);
}

void forgetTakeOverPending(LocalDb& db, const std::string& setId) {
  db.db().execute("DELETE FROM settings WHERE key = ?", {kPendingPrefix + setId});
}

}  // namespace corvane
