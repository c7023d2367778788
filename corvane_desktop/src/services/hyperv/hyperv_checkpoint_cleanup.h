#pragma once
// HypervCheckpointCleanup: the checkpoints this agent's own runs left on
// VMs: the reference checkpoints ("Corvane-Reference-*") of agents before
// v1.24, and those of a self-test that was stopped before it could remove
// its own ("Corvane-Selftest-*"; one whose self-test still runs, as the
// caller's `inUse` tells, is left out). It lists them per VM, parents
// before children, and merges them back into the VMs' disks by removing them
// one by one (by id), then waits until Hyper-V has finished the merges.
//
// VMs are told apart by id (Hyper-V allows two VMs of one name); a VM named
// on the command line is selected by exact, case-insensitive name, never as
// a pattern. A failed listing raises HypervQueryError: it is not "none
// found". The merge wait takes an injectable clock: 300 s at most, a
// listing every 2 s, and only for removals Hyper-V accepted.
//
// One caller thread; PowerShell runs one process at a time.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "services/host/wait_clock.h"
#include "winhost/process_runner.h"

namespace corvane {

// A Hyper-V query that failed (PowerShell error, output that is not JSON).
class HypervQueryError : public StateError {
 public:
  using StateError::StateError;
};

struct ReferenceCheckpoint {
  std::string id;
  std::string name;
  std::string parentId;    // empty for a root
  std::string parentName;  // as Hyper-V names the parent (any checkpoint)
  std::string created;
};

struct VmReferenceCheckpoints {
  std::string vmId;
  std::string vmName;
  std::vector<ReferenceCheckpoint> checkpoints;  // parents before children
};

struct CheckpointMergeResult {
  std::string vm;
  int found = 0;
  int merged = 0;  // removals Hyper-V accepted
  int failed = 0;  // removals refused, or PowerShell not started
  bool mergesPending = false;  // accepted merges still listed when the wait ended
  std::string toString() const;
};

// Whether a checkpoint's name is that of a self-test's own checkpoint.
bool isSelftestCheckpoint(const std::string& name);

class HypervCheckpointCleanup {
 public:
  static constexpr std::int64_t kMergeWaitMs = 300'000;
  static constexpr std::int64_t kMergePollMs = 2'000;

  HypervCheckpointCleanup(ProcessRunner& runner, WaitClock& clock);

  // Self-test checkpoints for which `inUse` (given the checkpoint's id)
  // answers true are never listed nor merged; the last listing's are kept in
  // leftOut() so the caller can say who holds them. A VM whose every listed
  // checkpoint is left out is not listed.
  void leaveOut(std::function<bool(const std::string&)> inUse) { inUse_ = std::move(inUse); }
  const std::vector<VmReferenceCheckpoints>& leftOut() const { return leftOut_; }
  // Called with each checkpoint id whose removal Hyper-V accepted (the
  // caller's record of it can go).
  void onRemoved(std::function<void(const std::string&)> removed) { removed_ = std::move(removed); }

  // Per VM, in the order Hyper-V first lists one of its checkpoints. Raises
  // HypervQueryError when the listing fails.
  std::vector<VmReferenceCheckpoints> findReferenceCheckpoints(const std::optional<std::string>& vmName);

  // Removes the VM's listed checkpoints in order and waits for the accepted
  // ones to be merged. Never raises for failed removals.
  CheckpointMergeResult mergeAll(const VmReferenceCheckpoints& vm);
  // Lists the VMs named `vmName` (exact, case-insensitive) and merges each
  // one's reference checkpoints, one VM after another. Raises
  // HypervQueryError when the listing fails.
  std::vector<CheckpointMergeResult> mergeAll(const std::string& vmName);

  // Parent-before-child order of one VM's checkpoints, parents found by id;
  // a checkpoint whose parent is not among them is a root; unrelated ones
  // keep their listed order; a cycle cannot loop.
  static std::vector<ReferenceCheckpoint> topologicalOrder(const std::vector<ReferenceCheckpoint>& listed);

 private:
  // Whether any of `ids` is still listed for the VM; nullopt when the listing failed.
  std::optional<bool> anyStillListed(const VmReferenceCheckpoints& vm, const std::vector<std::string>& ids);

  ProcessRunner& runner_;
  WaitClock& clock_;
  std::function<bool(const std::string&)> inUse_;
  std::vector<VmReferenceCheckpoints> leftOut_;
  std::function<void(const std::string&)> removed_;
};

}  // namespace corvane
