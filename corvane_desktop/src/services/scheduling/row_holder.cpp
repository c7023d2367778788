/*
 * Builds and reads the text by which a row names its holder, and judges from that text whether the
 * row is still held. rowHolderText extends a plain owner text, rowHolderOf takes a text of any
 * form apart, and rowHolderHolds picks its liveness check by the parts that were found. Parsing
 * starts at the last "-", so a role such as "report-retry" may contain dashes itself.
 */
#include "services/scheduling/row_holder.h"

#include <unistd.h>

#include <iostream>

#include "platform/process_liveness.h"

namespace corvane {

namespace {

// The text between "@" and the last "-"; empty when there is no "@".
std::string holderPart(const std::string& text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string::npos) return "";
  const std::size_t at = text.rfind('@', dash);
  if (at == std::string::npos) return "";
  return text.substr(at + 1, dash - at - 1);
}

bool fresh(std::optional<SystemTime> writtenAt, SystemTime now) {
  // A row without a time cannot be judged by age, so the pid check alone decides.
  if (!writtenAt) return true;
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *writtenAt);
  // Both directions count: a time 31 minutes ahead, as after the clock was set back, is as stale
  // as one 31 minutes old. Exactly 30 minutes is stale already.
  return age < kRowHolderStaleAfter && -age < kRowHolderStaleAfter;
}

}  // namespace

std::string rowOwnerFor(const std::string& role) { return role + "-" + std::to_string(::getpid()); }

std::int64_t rowHolderPid(const std::string& text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string::npos || dash + 1 >= text.size()) return 0;
  std::int64_t pid = 0;
  for (std::size_t i = dash + 1; i < text.size(); ++i) {
    const char c = text[i];
    // The limit is tested before the multiplication, so pid stays below about a billion and cannot
    // overflow.
    if (c < '0' || c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

ProcessHolder rowHolderOf(const std::string& text) {
  ProcessHolder holder;
  holder.pid = rowHolderPid(text);
  const std::string part = holderPart(text);
  if (part.empty()) return holder;
  if (const std::optional<ProcessHolder> tagged = parseHolderTag(part)) {
    holder.installation = tagged->installation;
    holder.boot = tagged->boot;
    holder.start = tagged->start;
    return holder;
  }
  // "<role>@<start>-<pid>": digits only.
  if (part.size() > 20 || part.find_first_not_of("0123456789") != std::string::npos) return holder;
  try {
    holder.start = std::stoull(part);
  } catch (const std::exception&) {
    holder.start = 0;
  }
  return holder;
}

std::string rowHolderText(const std::string& owner) {
  const std::int64_t pid = rowHolderPid(owner);
  // A text that already has a part after "@" is returned as it is, so a second call changes
  // nothing.
  if (pid != static_cast<std::int64_t>(::getpid()) || !holderPart(owner).empty()) return owner;
  const std::size_t dash = owner.rfind('-');
  try {
    const ProcessHolder me = thisProcessHolder();
    // The tail from the dash on is kept, so "gui-812" becomes "gui@<tag>-812".
    return owner.substr(0, dash) + "@" + holderTag(me) + owner.substr(dash);
  } catch (const std::exception& e) {
    std::cerr << "RowHolder: this installation's id is unknown (" << e.what()
              << "); the row names the process by its start only\n";
  }
  const std::optional<std::uint64_t> start = processStartTime(pid);
  if (!start) return owner;
  return owner.substr(0, dash) + "@" + std::to_string(*start) + owner.substr(dash);
}

std::string shownRowHolder(const std::string& text) {
  const std::size_t dash = text.rfind('-');
  if (dash == std::string::npos) return text;
  const std::size_t at = text.rfind('@', dash);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(dash);
}

bool rowHolderHolds(const std::string& text, std::optional<SystemTime> writtenAt, SystemTime now) {
  const ProcessHolder holder = rowHolderOf(text);
  if (!holder.installation.empty()) {
    std::optional<std::chrono::milliseconds> since;
    if (writtenAt) since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *writtenAt);
    return holderHolds(holder, since, kRowHolderStaleAfter);
  }
  // The start time tells the holder from a later process with the same pid, so the row's age is
  // not needed.
  if (holder.start != 0) return processStillRuns(holder.pid, holder.start);
  return processIsAlive(holder.pid) && fresh(writtenAt, now);
}

std::optional<SystemTime> rowTime(const std::string& lockedAt) {
  SystemTime t;
  if (!parseIsoString(lockedAt, t)) return std::nullopt;
  return t;
}

}  // namespace corvane
