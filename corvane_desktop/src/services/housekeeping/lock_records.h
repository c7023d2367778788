#pragma once
// The lock objects of one backup set on a destination and how they are read.
//
// A lock is a small JSON object under "users/<userId>/sets/<setId>/locks/":
//   backup-<runId>-<16 hex>.lock   held by a backup run (shared: any number)
//   gc-<runId>-<16 hex>.lock       held by a chunk collection (excludes backups)
// Its body {"kind", "host", "pid", "run_id", "time", "installation", "boot",
// "start"} names the holder (installation_id.h: "installation" the holder's
// installation, "boot" its machine's boot id, "start" its process's start as
// processStartTime gives it; older locks lack the installation, the oldest
// the boot and start too); "time" (epoch milliseconds, the holder's clock) is
// rewritten while the holder lives.
//
// A lock of this installation is held exactly while its process runs,
// whatever its time (gone when it names another boot or its pid is another
// process's now). A lock of another installation (another machine, a clone
// or a container that keeps this host's name, another profile) says nothing
// about this machine's processes: it is held while its time lies less than
// the stale limit away from the reader's clock, in either direction. An
// older lock without an installation is judged by this machine's processes
// only when it names this host, this boot and a process start; any other is
// judged by its time. A lock no longer held is taken for its dead holder's
// and ignored.
//
// Pure functions and one survey of the lock folder; any thread. Cost of a
// survey: one listing plus one read per lock object.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/backup_backend.h"

namespace corvane {

enum class StoreLockKind { backup, gc };

const char* lockKindName(StoreLockKind kind);

// "users/<userId>/sets/<setId>/locks/".
std::string locksPrefix(const std::string& userId, const std::string& setId);

struct LockRecord {
  std::string key;
  StoreLockKind kind = StoreLockKind::backup;
  std::string host;
  std::int64_t pid = 0;
  std::string runId;
  std::int64_t timeMs = 0;
  std::string bootId;  // the holder's boot of its machine; "" when not written
  std::uint64_t processStart = 0;  // the holder's process start; 0 when not written
  std::string installation = {};  // the holder's installation; "" in older locks

  // "<host> (pid <pid>)".
  std::string holderText() const;
};

// The object key of a new lock; `runId` is cut to letters, digits, '-' and '_'.
std::string lockKeyFor(const std::string& prefix, StoreLockKind kind, const std::string& runId,
                       const std::string& uniqueHex);
std::string lockBody(const LockRecord& record);
// The record of a stored lock; nothing when the key is no lock key or the
// body is not a lock body.
std::optional<LockRecord> parseLock(const std::string& key, const Bytes& body);

// Whether the lock's time lies less than `staleAfter` from now, either way.
bool isFreshLock(const LockRecord& record, std::int64_t nowMs, std::chrono::milliseconds staleAfter);
// Whether the lock's holder still holds it, by the rules above.
bool lockIsHeld(const LockRecord& record, std::int64_t nowMs, std::chrono::milliseconds staleAfter);
// Whether two records name the same holder and run (the time aside).
bool sameHolder(const LockRecord& a, const LockRecord& b);

struct LockSurvey {
  // False: the listing or a read failed; nothing can be concluded.
  bool complete = true;
  std::string detail;
  std::vector<LockRecord> fresh;
  std::vector<LockRecord> stale;

  std::vector<LockRecord> freshOf(StoreLockKind kind, const std::string& exceptKey = "") const;
};

// Lists and reads every lock under `prefix`. A lock gone between listing and
// reading is skipped; one whose body does not parse is logged and ignored.
LockSurvey surveyLocks(BackupBackend& backend, const std::string& prefix, std::int64_t nowMs,
                       std::chrono::milliseconds staleAfter);

}  // namespace corvane
