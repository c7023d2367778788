#pragma once
// diskshadow.exe of the simulated host, and the running-VM writer.
//
// diskshadow /s <script>: the script is read line by line (CRLF, ending with
// a line break, "#" lines are comments) and must be one of two shapes:
//  - create: set context persistent / set option transportable / set
//    verbose on / begin backup / add volume <V>: alias CorvaneVol / create /
//    expose %CorvaneVol% <L>: / end backup / exit. Under the volume's
//    exclusive lock ("volume-<V>") drives/<V> is copied to
//    shadows/{<set id>} (reflink where the file system can), made read-only,
//    and drives/<L> is linked to it. The output holds
//    "Shadow copy set ID: {<set id>}"; the journal's extras hold the set id
//    and the SHA-256 of every copied file by its Windows path. The shadow is
//    recorded in hyperv.json "shadows" [{set_id, volume, letter, expose_pid}].
//  - delete: "delete shadows set {<id>}" or "delete shadows exposed <L>:",
//    then exit. Removes the link and the copy; an unknown id or letter fails.
// Anything else is diskshadow's syntax error, journalled as unrecognised.
//
// Knobs (each may carry "times"): diskshadow_exit {"code"} (the shadow is
// made and its id printed, the exit code is non-zero), diskshadow_no_id (no
// set-id line), diskshadow_expose_late {"ms"} (a detached child links the
// letter after ms; its pid is recorded and killed on delete),
// diskshadow_expose_never, diskshadow_letter_taken (another process takes
// the letter before the expose: a plain folder appears there, exit 1 with
// the shadow kept).

#include <cstdint>
#include <optional>
#include <string>

#include "core/multi_call.h"

namespace winsim::hv {

std::optional<Reply> diskshadowTool(Call& call);

// Deletes every recorded shadow and its link (fixture clean-up).
void removeAllShadows(const SimRoot& root);

// hvsim writer --vm <id>: until killed, writes seeded random 64 KiB blocks
// into the VM's current leaf (pwrite inside a base disk, a block record on a
// differencing file) under the volume's shared lock, every `intervalMs`, while
// the VM is Running (2). The knob writer_starts_vm {"after_ms"} first sets an
// Off VM Running after that delay (a VM started mid-read).
int runWriter(const SimRoot& root, const std::string& vmId, std::uint64_t seed, int intervalMs);
// Writes `count` seeded 64 KiB blocks into the VM's current leaves at once,
// whatever its state (a change between two backups); returns how many were
// written. Raises SimError for an unknown VM.
int writeBlocks(const SimRoot& root, const std::string& vmId, int count, std::uint64_t seed);

}  // namespace winsim::hv
