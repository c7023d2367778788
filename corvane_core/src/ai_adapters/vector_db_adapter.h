#pragma once
// One hosted vector database as the agent protects it: an index dumped into
// a local snapshot file in JSON Lines and such a file loaded into a new
// index. VectorDbAdapter is the interface of one provider; PineconeAdapter
// (pinecone_adapter.h) is the only implementation.
//
// The snapshot file (docs/vector-snapshot-format.md): UTF-8, one JSON object
// per line, each ended by a line feed. The first line is the manifest
// {"_manifest": true, "index": <the provider's description>, "snapshot_at",
// "adapter_version": "1.0", "record_seal_version": 2}; every further line one
// vector {"id", "values",
// "metadata" (object or null), "namespace" ("" for the default)}.
//
// A snapshot file holds the vectors in clear: it is written into a private
// folder (mode 0700) of its own, and whoever receives a VectorDbSnapshot
// owns that folder and removes it (removePrivateTempFolder) on every way out.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace corvane {

// The credentials of one call, held only for the call.
struct VectorDbConnection {
  std::string apiKey;
};

struct VectorDbIndex {
  std::string name;
  std::optional<std::int64_t> dimension;
  // "metric", "host", "spec" and "status" from the provider's listing, each
  // possibly null.
  nlohmann::json details = nlohmann::json::object();
};

struct VectorDbSnapshot {
  std::string versionLabel;
  std::int64_t bytesTransferred = 0;  // the snapshot file's length
  std::string localPath;              // the snapshot file
  nlohmann::json metadata = nlohmann::json::object();
};

// A refusal or failure of the provider; text form "VectorDbException: <message>".
class VectorDbException : public CorvaneError {
 public:
  explicit VectorDbException(const std::string& message) : CorvaneError("VectorDbException: " + message, message) {}
};

// A file that is not a snapshot. The name is spelled this way on purpose
// (callers and logs know it so); it does not derive from VectorDbException.
class VectorDpAdapterFormatException : public CorvaneError {
 public:
  explicit VectorDpAdapterFormatException(const std::string& message)
      : CorvaneError("VectorDpAdapterFormatException: " + message, message) {}
};

class VectorDbAdapter {
 public:
  virtual ~VectorDbAdapter() = default;
  // Can the provider be reached with this key. Never raises.
  virtual bool ping(const VectorDbConnection& connection) = 0;
  virtual std::vector<VectorDbIndex> listIndexes(const VectorDbConnection& connection) = 0;
  // The index dumped into a new snapshot file in a new private folder.
  virtual VectorDbSnapshot snapshotIndex(const VectorDbConnection& connection, const VectorDbIndex& index) = 0;
  // The snapshot file loaded into a new index of that name; a target that
  // already exists is refused before anything is written to it.
  virtual void restoreSnapshot(const VectorDbConnection& connection, const VectorDbSnapshot& snapshot,
                               const std::string& targetIndexName) = 0;
};

// The index name made safe as part of a file name: every character outside
// A-Z a-z 0-9 "-" "_" "." becomes "_", and a name of dots only or an empty
// one becomes "index".
std::string safeSnapshotName(const std::string& indexName);

// A new private folder (mode 0700) in the system's temporary folder named
// "<prefix><owner tag>" (platform/temporary_owner.h: this process and this
// machine), so that a later process can tell a folder whose maker died.
// `prefix` begins "cv_" and ends "_". The folder is registered until it is
// removed (see removeEveryPrivateTempFolder). Raises FileSystemError.
std::string makePrivateTempFolder(const std::string& prefix);

// Removes a folder made by makePrivateTempFolder with everything in it.
// Only a folder directly inside the system's temporary folder whose name
// begins "cv_" is touched (a snapshot file the user named lies elsewhere and
// stays); failures are logged, never raised.
void removePrivateTempFolder(const std::string& folder) noexcept;

// Removes every folder this process made and has not removed yet: the last
// step of a process that must exit at once (a second Ctrl+C). Any thread;
// never raises.
void removeEveryPrivateTempFolder() noexcept;

// Removes the private folders that processes of this machine which are gone
// (killed, crashed) left in the system's temporary folder: entries whose
// name begins "cv_" and ends with a dead owner's tag, that are real folders
// (not links) of this user. Folders of live processes, of other machines and
// of older names without a tag stay. Returns how many went; failures are
// logged, never raised. Costs one listing of the temporary folder.
int removeDeadPrivateTempFolders() noexcept;

}  // namespace corvane
