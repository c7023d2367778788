#pragma once
// HypervRestoreRunner: writes the virtual disks of chosen VMs of one Hyper-V
// restore point into a folder on this machine, one sub-folder per VM, with a
// RESTORE_INFO.txt beside the disks that tells how to attach them to a new
// VM. It registers and starts nothing.
//
// Every "hyperv" manifest this agent writes (hyperv_manifest_version 3)
// records each disk whole, so any restore point, full or incremental, is
// restored from its own "chunk_hashes" alone: no parent manifest is read, no
// differencing file is made and nothing is merged. A manifest older than
// version 3, newer than this agent knows, or naming a reference checkpoint
// (its disks would hold only changes) is refused.
//
// Refused with an exception before anything is written into the target
// folder: those manifests, a suspicious storage prefix, a decryption plan
// that cannot be carried out here (locked key, another machine's key), VM
// names of which one matches no VM of the restore point, disk files already
// in the target folder (unless replacing is allowed), and a destination that
// cannot be told. A cancellation raises BackupCancelledException when it is
// seen before a VM or a disk; seen inside the last disk, that disk fails and
// the result is returned. Every other failure fails its disk only: a disk
// whose VM was not captured in that run (no chunk list, size above 0), a
// missing or corrupt chunk, a length that differs from the one recorded, a
// file-system error. Disks are written as "<name>.partial" and renamed when
// whole, so a failed or cancelled disk leaves nothing under its name.
//
// Two VMs whose folder names would be the same get " (<first 8 of the VM
// id>)" after the name; two disks of one VM with one file name get
// " (<controller type> <number>-<location>)" before the extension.
//
// The restore point is read from the given backend, else from the
// destination of its set it was listed from (ManifestInfo.destinationIndex),
// else from the set's only destination, else from the one whose kind matches
// the manifest's "destination_id".
//
// Blocking; VMs and disks one after another on the caller's thread, which
// writes each disk's chunks in order while one thread per core of the
// disk's own opens the chunks ahead (decryption on four decrypt workers when
// the restore point is encrypted). Memory: at most 64 chunks ahead of the
// writer, whatever the disks' sizes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "services/catalog/manifest_info.h"
#include "services/restore/restore_decrypt_worker.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class EncryptionKeyService;
class HostFs;

struct HypervRestoreProgress {
  std::string vmName;
  std::string diskName;
  std::int64_t bytesDone = 0;
  std::int64_t totalBytes = 0;
  std::int64_t elapsedMs = 0;
};

struct HypervDiskRestoreReport {
  std::string fileName;
  std::string outputPath;
  std::int64_t bytesWritten = 0;
  bool ok = false;
  std::optional<std::string> error;
};

struct HypervVmRestoreReport {
  std::string vmName;
  std::string folder;  // the VM's folder in the target folder
  std::vector<HypervDiskRestoreReport> disks;
};

struct HypervRestoreResult {
  // At least one VM report, and every disk of every report ok.
  bool success = false;
  std::string targetFolder;
  std::vector<HypervVmRestoreReport> vmReports;
  std::string logPath;
};

struct HypervRestoreOptions {
  EncryptionKeyService* keys = nullptr;  // null: the process's key service
  const HostFs* hostFs = nullptr;        // null: the host's drive map
  // Replace disk files already in the target folder (each only once its new
  // file is whole).
  bool replaceExisting = false;
  RestoreDecryptWorkerBody decryptWorkerBody = restoreDecryptWorkerEntry;
};

class HypervRestoreRunner {
 public:
  static constexpr int kHighestManifestVersion = 3;
  static constexpr int kLowestManifestVersion = 3;

  HypervRestoreRunner(ManifestInfo manifest, std::string targetFolder, std::shared_ptr<BackupBackend> backend = nullptr,
                      HypervRestoreOptions options = {});

  // Empty `vmNames`: every VM of the restore point.
  HypervRestoreResult restore(const std::set<std::string>& vmNames = {},
                              const std::optional<CancellationToken>& cancelToken = std::nullopt,
                              const std::function<void(const HypervRestoreProgress&)>& onProgress = {});

  // Where restore() writes each disk of the VMs named (every VM when
  // empty), in the restore point's order: "<target>\<VM folder>\<disk file>"
  // with the target's own separator (a backslash for a Windows path, else
  // "/"), the target as given, unmapped. Pure; what restore() refuses or
  // replaces is decided on exactly these names.
  static std::vector<std::string> plannedDiskPaths(const Json& manifest, const std::string& targetFolder,
                                                   const std::set<std::string>& vmNames = {});
  // A VM name as a folder name: "<>:\"/\\|?*" become "_", control characters
  // go, trailing dots and blanks go, blanks around are trimmed, "" is "_".
  static std::string safeFolderName(const std::string& vmName);
  // A disk's file name: "file_name", else the last component of "path",
  // else "disk.vhdx"; its last component, cleaned as above but for the
  // trailing dots; "" is "disk.vhdx".
  static std::string diskFileName(const Json& disk);
  // RESTORE_INFO.txt for one VM (lines joined with "\n", none after the last).
  static std::string vmReadme(const Json& vm, const std::vector<HypervDiskRestoreReport>& disks,
                              const std::string& restoredAt);

 private:
  ManifestInfo manifest_;
  std::string targetFolder_;
  std::shared_ptr<BackupBackend> backend_;
  HypervRestoreOptions options_;
};

}  // namespace corvane
