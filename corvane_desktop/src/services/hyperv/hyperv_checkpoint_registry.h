#pragma once
// The checkpoints this agent makes on VMs, recorded so that stray ones can
// be removed later without touching anyone else's.
//
// Every checkpoint the agent makes is recorded (VM id, checkpoint id, name,
// its owner in the one holder form, installation_id.h: {"owner":
// {"installation", "boot", "pid", "start"}} beside the older "owner_pid" and
// "owner_start", and the time it was recorded) in
// <machine data>/hyperv-checkpoints.json (%ProgramData%\Corvane on Windows).
// The orphan sweep removes, by id, only recorded checkpoints whose owner is
// gone: of this installation, its process ended (or it names another boot,
// or its pid is a later process's); of another installation (a machine
// folder copied from another host), recorded more than a day ago. A user's
// checkpoint, even one named "Corvane-...", and one of a self-test still
// running are left alone. A removal that fails keeps its record for the next sweep; a
// checkpoint Hyper-V no longer knows is forgotten.
//
// The file is changed under an exclusive lock (a ".lock" file beside it)
// and replaced atomically; several processes may use it at once.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "winhost/process_runner.h"

namespace corvane {

struct RecordedCheckpoint {
  std::string vmId;
  std::string checkpointId;
  std::string name;
  std::int64_t ownerPid = 0;
  // processStartTime of the owner; 0 in records written before it was kept,
  // which hold only while their pid runs a program of this agent's name.
  std::uint64_t ownerStart = 0;
  // The owner's installation and boot; "" in records written before they were kept.
  std::string ownerInstallation = {};
  std::string ownerBoot = {};
  std::int64_t recordedAtMs = 0;  // when it was recorded; 0 when not kept

  // A checkpoint made by this process.
  static RecordedCheckpoint ofThisProcess(std::string vmId, std::string checkpointId, std::string name);
};

class HypervCheckpointRegistry {
 public:
  // The machine-wide registry file.
  HypervCheckpointRegistry();
  explicit HypervCheckpointRegistry(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  std::vector<RecordedCheckpoint> entries() const;
  void add(const RecordedCheckpoint& entry);
  void forget(const std::string& checkpointId);

  // Makes a checkpoint of a VM (by id) and records it as this process's.
  // Raises StateError with PowerShell's error when Hyper-V refuses.
  std::string createCheckpoint(ProcessRunner& runner, const std::string& vmId, const std::string& name);
  // Removes one checkpoint by id and forgets it; false when the removal
  // failed (the record stays).
  bool removeCheckpoint(ProcessRunner& runner, const std::string& checkpointId, std::ostream& diag);

  // Whether the checkpoint is recorded as made by a process that still runs
  // (a self-test in progress).
  bool heldByLiveProcess(const std::string& checkpointId) const;
  // The pid of the live process that made the checkpoint, if one still runs.
  std::optional<std::int64_t> liveOwnerOf(const std::string& checkpointId) const;

  // The orphan sweep: every recorded checkpoint whose owner is gone.
  void sweepOrphans(ProcessRunner& runner, std::ostream& diag);

 private:
  std::filesystem::path file_;
};

}  // namespace corvane
