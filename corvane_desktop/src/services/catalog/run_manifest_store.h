// The last object of a backup run: its manifest, created under the run's
// number where no other object has that name. Shared by every backup runner;
// each builds its own manifest and hands over how to store it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/byte_source.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class RunLogger;
class RunNumber;

struct RunManifestStoreRequest {
  RunNumber& number;  // moved on when a name is found taken
  RunLogger& log;
  // The manifest's key for a run number.
  std::function<std::string(std::int64_t number)> keyFor;
  // Creates the manifest under the key (its bytes, or a file built for it);
  // may raise.
  std::function<CreateOutcome(const std::string& key)> create;
  std::int64_t sizeBytes = 0;  // for the log
  // Begins the run log's ERROR line when `create` raises.
  std::string threwText = "manifest backend.put threw: ";
  // Called with the key before each attempt (a runner's own log line).
  std::function<void(const std::string& key)> beforeAttempt = {};
  // The destination `create` writes to and the manifest's bytes as written:
  // once created, the manifest is read back from there and compared. A null
  // source (the destination took the manifest's file itself) checks only
  // that the object is there and reaches its length.
  BackupBackend* readBackFrom = nullptr;
  std::function<std::unique_ptr<ByteSource>()> written = {};
};

// Creates the manifest and returns its key, under the run's number as the
// clock now tells it when the clock was set back during the run
// (RunNumber::followClockSetBack; the pack keeps its own). First the
// destination's beforeManifest() (BackupBackend) runs, when `readBackFrom` is
// given; when it raises, nothing is written: StateError "The manifest was not
// written to <destination>: <why>". So is the destination's
// beforeManifestCreate(key) before each attempt, and its
// afterManifestCreated(key) runs once the manifest exists. A taken name (another run of the
// set, here or on another machine, stored a manifest there and no pack)
// moves the number on and tries again, up to 1,000 numbers; the pack keeps
// its own. Every attempt writes a BACKEND line. StateError "Failed to write
// manifest at <key>: <why>" when the destination refuses it or `create`
// raises, and "No free manifest name found after 1000 attempts" when every
// name was taken. With `readBackFrom`, a manifest that does not read back
// exactly as written fails the run (StateError "The manifest at <key> was
// stored on <destination> but <what differs>; …"): a point that cannot be
// listed or read is never reported complete. One that reads back different
// is removed again. Blocks on the destination; the run's thread.
std::string storeRunManifest(const RunManifestStoreRequest& request);

}  // namespace corvane
