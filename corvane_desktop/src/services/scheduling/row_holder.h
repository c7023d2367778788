#pragma once
// The holder that a row of scheduler_locks names (a schedule claim, a run
// lease, a report post) or the sign-in refresh lease names, and whether it
// still holds the row. Every such row names its holder in one text form:
//
//   "<role>@<start>.<boot>.<installation>-<pid>"
//
// the role ("gui", "service", "cli", "report-retry", ...), the compact form
// of the holder (installation_id.h's holderTag) and its pid last. Older
// versions wrote "<role>@<start>-<pid>" and, before that, "<role>-<pid>";
// every version reads the pid after the last "-", so each still finds it.
//
// The rule (installation_id.h): a holder of this installation holds while its
// process runs (gone at once when it names another boot, or its pid is
// another process's now), whatever the row's time says; a holder of another
// installation (the machine folder was copied from another machine) holds
// while the row was written less than kRowHolderStaleAfter ago. An older
// text with a process start is judged by its pid and start; one without a
// start holds while its pid runs and, where the row keeps a time, that time
// is less than kRowHolderStaleAfter old: a pid that some later process got
// does not hold the row for as long as that process lives.
//
// Pure functions apart from the liveness checks; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/time_format.h"
#include "platform/installation_id.h"

namespace corvane {

inline constexpr std::chrono::minutes kRowHolderStaleAfter{30};

// "<role>-<this process id>".
std::string rowOwnerFor(const std::string& role);
// The text a row names its holder by: `owner` ("<role>-<pid>") in the form
// above when it names this process (in the older "<role>@<start>-<pid>"
// when this installation's id cannot be had, unchanged when not even the
// start can be read); `owner` unchanged when it names another process or
// records a holder already.
std::string rowHolderText(const std::string& owner);
// The pid after the last "-"; 0 when there is none.
std::int64_t rowHolderPid(const std::string& text);
// The holder a text names: installation and boot empty in the older forms,
// start 0 in the oldest.
ProcessHolder rowHolderOf(const std::string& text);
// "<role>-<pid>", as messages name a holder.
std::string shownRowHolder(const std::string& text);
// Whether the holder `text` names still holds a row written (or last
// refreshed) at `writtenAt`, by the rule above; `writtenAt` none when the
// row keeps no time.
bool rowHolderHolds(const std::string& text, std::optional<SystemTime> writtenAt,
                    SystemTime now = std::chrono::system_clock::now());
// The time of a row's "locked_at" text; none when it does not read as one.
std::optional<SystemTime> rowTime(const std::string& lockedAt);

}  // namespace corvane
