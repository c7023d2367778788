#pragma once
// HypervVssShadow: persistent VSS shadow copies of a volume made and removed
// through diskshadow.exe scripts, exposed under a free drive letter.
//
// Beyond the plain tool calls it keeps the machine safe from stray shadows:
//  - every create is recorded (owner pid, letter, set id) in
//    <machine data>/vss-shadows.json before diskshadow runs, and forgotten
//    when the shadow is released; sweepOrphans() deletes the recorded
//    shadows whose owner process is gone (a run killed between create and
//    dispose);
//  - choosing the letter and creating the shadow hold an exclusive lock
//    across processes (vss-shadows.json.create.lock), so two runs never
//    pick the same letter;
//  - after a non-zero exit the printed set id is deleted; with no id printed,
//    the shadow is deleted by its exposed letter (never another shadow of the
//    volume);
//  - each script is created exclusively in a private folder (mode 0700) and
//    removed with it.
//
// Blocking; any thread. The expose wait runs on the context's WaitClock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/run_log.h"
#include "services/host/wait_clock.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"

namespace corvane {

// One exposed shadow copy.
struct VssShadow {
  std::string volumeRoot;   // "C:\"
  std::string driveRoot;    // "Z:\"
  std::string shadowSetId;  // "{...}" as diskshadow printed it

  // The same file inside the exposed shadow: C:\VMs\a.vhdx on C:\ exposed at
  // Z:\ gives Z:\VMs\a.vhdx. Raises InvalidArgumentError for a path on
  // another volume.
  std::string translate(const std::string& path) const;
};

// What the shadow operations run on. Null members: the real process runner,
// the host's drive map, the system clock, the machine-wide registry.
struct VssShadowContext {
  ProcessRunner* runner = nullptr;
  const HostFs* hostFs = nullptr;
  WaitClock* clock = nullptr;
  std::filesystem::path registryFile{};
  std::int64_t exposeTimeoutMs = 30000;
  std::int64_t exposePollMs = 500;
};

struct RecordedShadow {
  std::int64_t ownerPid = 0;
  std::string letter;       // "Z"
  std::string shadowSetId;  // empty until diskshadow printed one
  // processStartTime of the owner; 0 in records written before it was kept
  // (judged by their pid alone).
  std::uint64_t ownerStart = 0;
  // The owner's installation and boot (installation_id.h); "" in records
  // written before they were kept. Another installation's owner (a machine
  // folder copied from another host) holds its record for a day.
  std::string ownerInstallation = {};
  std::string ownerBoot = {};
  std::int64_t recordedAtMs = 0;  // when it was recorded; 0 when not kept
};

class HypervVssShadow {
 public:
  // A shadow of the volume, exposed; nothing when none could be made (the
  // reason is in the run log, and whatever was made is deleted). Raises when
  // diskshadow cannot be started.
  static std::optional<VssShadow> createShadow(RunLogger& log, const std::string& volumeRoot,
                                               const VssShadowContext& context = {});
  static void releaseShadow(const VssShadow& shadow, RunLogger& log, const VssShadowContext& context = {});
  // Deletes the recorded shadows whose owner process is gone.
  static void sweepOrphans(RunLogger& log, const VssShadowContext& context = {});
  static std::vector<RecordedShadow> recorded(const VssShadowContext& context = {});

  // Z, Y, ... D: the first letter whose root does not exist.
  static std::optional<std::string> pickFreeDriveLetter(const HostFs& hostFs);
  // "C:\" for C:\a or c:/a; InvalidArgumentError without a drive letter.
  static std::string volumeRoot(const std::string& path);

  static std::string buildCreateScript(const std::string& driveWithColon, const std::string& volumeRoot);
  static std::string buildDeleteScript(const std::string& shadowSetId);
  static std::string buildDeleteExposedScript(const std::string& driveWithColon);
  // Finds "Shadow copy set ID: {..}" (":" or "=", any case); the id with braces.
  static std::optional<std::string> parseShadowSetId(const std::string& output);
};

}  // namespace corvane
