// The end of a backup run's pack: the finished pack, then its index, created
// under the run's number where no other object has that name, then the key
// marker. Shared by every backup runner, so that a run never writes over
// another run's pack or index, however the runners differ before this step.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/errors.h"

namespace corvane {

// A run that stopped because a file system it wrote its pack to was full.
// The message leads with what the user must act on ("The destination ran
// out of space (<folder>): <n> bytes needed ..."); the technical failure is
// in the run log.
class OutOfSpaceError : public CorvaneError {
 public:
  explicit OutOfSpaceError(const std::string& message) : CorvaneError(message) {}
};

class BackupBackend;
class ChunkResolver;
class PackKeyTag;
class PackWriterIsolate;
class RunLogger;
class RunNumber;

// What a runner adds to the failure messages, so that each keeps the texts
// its users and callers know: "Failed to upload pack at <key>" + packFailed;
// "Failed to upload idx at <key> — another index holds that name" + idxTaken;
// "Failed to upload idx at <key>" + idxFailed.
struct RunPackWording {
  std::string packFailed = {};
  std::string idxTaken = {};
  std::string idxFailed = {};
};

struct RunPackStoreRequest {
  PackWriterIsolate& writer;  // every chunk of the run appended
  ChunkResolver& catalog;     // names the pack, index and key marker
  BackupBackend& backend;     // the destination the catalog reads
  const PackKeyTag& tag;      // the run's key tag, for the key marker
  RunNumber& number;          // moved on when a name is found taken
  RunLogger& log;
  // The file runner's count of chunks its catalog already held: logged in
  // place of the pack key when nothing is new, and after the pack's figures.
  std::optional<std::int64_t> catalogDedup = std::nullopt;
  RunPackWording wording = {};
  // Hears the pack's bytes that reached the destination so far, out of its
  // size, as the destination takes them (through the backend's upload
  // meter; without one only when it is stored): below the size until the
  // pack is in place, then once with the whole size. Called on the thread
  // that sends a piece, one call at a time.
  std::function<void(std::int64_t stored, std::int64_t size)> onPackStored = {};
  // Called once the pack is stored, before its index is written; raises to
  // stop there. A runner whose store lock lapsed raises here: a cleanup may
  // have taken the run for dead and removed its pack as an unindexed
  // leftover, and an index must never name a pack that is gone.
  std::function<void()> beforeIndex = {};
};

// Stores the writer's pack and index and returns their bytes (0 when every
// chunk was deduplicated and nothing was stored).
//
// Refuses with StateError when the writer reported failed appends (the
// manifest would name chunks the pack lacks); with OutOfSpaceError instead
// when one failed for want of space ("The destination ran out of space
// (<folder>): <n> bytes needed ...", the technical line in the run log) and when the destination refuses
// the pack or the index. A taken pack name moves the number on and tries
// again, up to 1,000 numbers; once both are stored, each is confirmed there
// with its length (StateError "The pack|index at <key> was stored on
// <destination> but ..." when not); a taken index name (an index whose pack is gone,
// left by a cleanup that stopped half-way) removes this run's pack, which
// nothing indexes, and refuses: nothing is written over. The key marker only
// lets later runs deduplicate against the pack, so a marker not stored is
// logged and the run goes on. Raises what the backend raises.
//
// Blocks on the destination for the pack's upload; the index is held in
// memory. Call from the run's thread once the last chunk is appended.
std::int64_t storeRunPack(const RunPackStoreRequest& request);

}  // namespace corvane
