#pragma once
// Temporary names that tell who wrote them, so that the leftovers of a
// process that died mid-write are recognised at once instead of after a
// day's wait.
//
// A writer tags its temporary files "<pid>-<digits>": its process id, then
// 9 digits that name this machine (taken from its host name), 9 digits of
// its own choosing that keep its names apart, and the process's start
// (processStartTime; left out where it cannot be read). Folder destinations
// keep their documented "<name>.tmp-<digits>-<digits>" form this way, which
// every version's listings skip. A leftover is the dead writer's when its
// machine digits are this machine's and its process is gone, or its pid is
// another process's now (one of another start: the writer died and the pid
// was reused). Tags of other machines (a shared network folder) and older
// tags without machine digits say nothing, and their readers keep the time
// rule; tags of 18 digits (written before the start was kept) are judged by
// their pid alone.
//
// Pure functions apart from the liveness check; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// "<pid>-<machine digits><unique digits><start>"; `unique` is taken modulo 10^9.
std::string temporaryOwnerTag(std::uint64_t unique);

// "<pid>-<machine digits>": the start every tag of this process has.
std::string temporaryOwnerPrefix();

// True when `tag` ("<pid>-<digits>") was written by a process of this
// machine that is gone.
bool temporaryOwnerGone(std::string_view tag);

// The owner tag at the end of `name` after `marker` (".tmp-" for a name
// "<file>.tmp-<tag>"), or empty when there is none.
std::string_view temporaryOwnerTagOf(std::string_view name, std::string_view marker);

}  // namespace corvane
