#pragma once
// Temporary names that tell who wrote them, so that the leftovers of a
// process that died mid-write are recognised at once instead of after a
// day's wait.
//
// A writer tags its temporary files "<pid>-<digits>": its process id, then
// 18 digits that name its installation and its boot (installation_id.h's
// holderDigits), 9 digits of its own choosing that keep its names apart,
// and the process's start (processStartTime; left out where it cannot be
// read). Folder destinations keep their documented
// "<name>.tmp-<digits>-<digits>" form this way, which every version's
// listings skip. A leftover is the dead writer's when its installation is
// this one and it names another boot, or its process is gone, or its pid is
// another process's now (one of another start: the writer died and the pid
// was reused). Tags of other installations (another machine sharing a
// network folder, a container or a clone with the same host name, another
// profile) say nothing about this machine's processes, and their readers
// keep the time rule; so do older tags, which named the machine by 9 digits
// of its host name.
//
// Pure functions apart from the liveness check; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// "<pid>-<installation and boot digits><unique digits><start>"; `unique` is
// taken modulo 10^9.
std::string temporaryOwnerTag(std::uint64_t unique);

// "<pid>-<installation and boot digits>": the start every tag of this process has.
std::string temporaryOwnerPrefix();

// True when `tag` ("<pid>-<digits>") was written by a process of this
// installation that is gone.
bool temporaryOwnerGone(std::string_view tag);

// The owner tag at the end of `name` after `marker` (".tmp-" for a name
// "<file>.tmp-<tag>"), or empty when there is none.
std::string_view temporaryOwnerTagOf(std::string_view name, std::string_view marker);

}  // namespace corvane
