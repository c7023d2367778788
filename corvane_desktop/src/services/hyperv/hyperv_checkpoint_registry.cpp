/*
 * Keeps records of Hyper-V checkpoints in a JSON file and runs the PowerShell scripts that create
 * and remove the checkpoints themselves. Additions and removals of records go through change,
 * which holds one exclusive lock across load, edit and store, while entries takes a shared lock
 * for a single load. createCheckpoint runs its script first, because the id to record is in the
 * script's output; removeCheckpoint drops the record after the script has succeeded. sweepOrphans
 * walks a snapshot of the records, asks ownerRuns about each owner and passes the orphans to
 * removeCheckpoint. No file lock is held while PowerShell runs.
 */
#include "services/hyperv/hyperv_checkpoint_registry.h"

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/time_format.h"
#include "platform/atomic_file.h"
#include "platform/installation_id.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/process_liveness.h"
#include "services/host/powershell.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv/hyperv_scripts.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// Holds a flock for as long as the object lives. The lock is on a separate file because store
// replaces the data file: a lock on the data file would stay with the old one, and a newcomer
// could lock its replacement at the same time.
class LockFile {
 public:
  LockFile(const std::filesystem::path& file, int op) {
    createOwnerOnlyFolders(file.parent_path());
    std::string path = file.string() + ".lock";
    fd_ = openOwnerOnlyFile(path, O_RDWR | O_CREAT);
    if (fd_ < 0) throw FileSystemError("open failed", path, errno);
    // flock waits until the lock is free; a signal can end the wait with EINTR, which only means
    // trying again.
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) {
        // errno is kept before close, which may overwrite it. The descriptor is closed by hand
        // because a constructor that throws does not run the destructor.
        int e = errno;
        ::close(fd_);
        throw FileSystemError("lock failed", path, e);
      }
    }
  }
  // Closing the descriptor releases the lock. The lock file stays on disk, so later processes meet
  // on the same file.
  ~LockFile() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_ = -1;
};

// Reads the records; the caller holds the lock. A missing or empty file is an empty list. Text
// that does not parse yields a discarded value, which is not an object, so it ends in the same
// FormatError as a wrong shape, and change then stops before it can store over the file.
std::vector<RecordedCheckpoint> load(const std::filesystem::path& file) {
  auto bytes = readFileIfExists(file);
  std::vector<RecordedCheckpoint> out;
  if (!bytes || bytes->empty()) return out;
  Json doc = Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (!doc.is_object() || !doc.contains("checkpoints") || !doc["checkpoints"].is_array()) {
    throw FormatError("hyperv-checkpoints.json is damaged: " + file.string());
  }
  for (const auto& e : doc["checkpoints"]) {
    if (!e.is_object()) continue;
    RecordedCheckpoint r{e.value("vm_id", ""), e.value("checkpoint_id", ""), e.value("name", ""),
                         e.value("owner_pid", std::int64_t{0}), e.value("owner_start", std::uint64_t{0})};
    // Only installation and boot are taken from the owner object; pid and start remain those read
    // from the older keys above.
    if (auto owner = e.find("owner"); owner != e.end() && owner->is_object()) {
      const ProcessHolder holder = readHolder(*owner);
      r.ownerInstallation = holder.installation;
      r.ownerBoot = holder.boot;
    }
    if (auto time = e.find("time"); time != e.end() && time->is_number_integer()) r.recordedAtMs = time->get<std::int64_t>();
    out.push_back(std::move(r));
  }
  return out;
}

// Whether the process that made the checkpoint still runs. An entry written
// before owner starts were kept holds only while its pid runs a program of
// this agent's name (or one that cannot be told): a pid that some other
// program took does not keep the checkpoint for good.
bool ownerRuns(const RecordedCheckpoint& e) {
  if (!e.ownerInstallation.empty()) {
    // Another installation's owner says nothing about this machine's
    // processes: its record holds for a day.
    std::optional<std::chrono::milliseconds> since;
    // The age stays unset when no time was kept. A record of time 1000 read at 61000 has an age of
    // 60000 ms.
    if (e.recordedAtMs != 0) since = std::chrono::milliseconds(epochMillis(std::chrono::system_clock::now()) - e.recordedAtMs);
    return holderHolds(ProcessHolder{e.ownerInstallation, e.ownerBoot, e.ownerPid, e.ownerStart}, since,
                       std::chrono::hours(24));
  }
  if (!processStillRuns(e.ownerPid, e.ownerStart)) return false;
  // A kept start was already part of the question to processStillRuns, so its answer stands; with
  // 0 the program names decide below.
  if (e.ownerStart != 0) return true;
  const std::optional<std::string> program = processProgramName(e.ownerPid);
  const std::optional<std::string> ours = processProgramName(::getpid());
  return !program || !ours || *program == *ours;
}

// Leaves out fields that hold their unset value (0 or ""). load gives the same values back for
// missing keys, so an older record keeps its meaning through a rewrite.
void store(const std::filesystem::path& file, const std::vector<RecordedCheckpoint>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json entry{{"vm_id", e.vmId}, {"checkpoint_id", e.checkpointId}, {"name", e.name}, {"owner_pid", e.ownerPid}};
    if (e.ownerStart != 0) entry["owner_start"] = e.ownerStart;
    if (!e.ownerInstallation.empty()) {
      Json owner = Json::object();
      writeHolder(owner, ProcessHolder{e.ownerInstallation, e.ownerBoot, e.ownerPid, e.ownerStart});
      entry["owner"] = std::move(owner);
    }
    if (e.recordedAtMs != 0) entry["time"] = e.recordedAtMs;
    list.push_back(std::move(entry));
  }
  // The whole text is built before the file is touched: if dump raises, as it does for invalid
  // UTF-8, the old file stays as it was.
  std::string text = Json{{"checkpoints", list}}.dump(2) + "\n";
  writeFileAtomic(file, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Runs fn on the loaded records and stores the result, all under one lock, so two processes adding
// at once do not lose a record. If load or fn raises, nothing is stored. fn must not call entries,
// add or forget on the same file: they open the lock file anew and would wait for the lock held
// here.
void change(const std::filesystem::path& file, const std::function<void(std::vector<RecordedCheckpoint>&)>& fn) {
  LockFile lock(file, LOCK_EX);
  auto entries = load(file);
  fn(entries);
  store(file, entries);
}

}  // namespace

RecordedCheckpoint RecordedCheckpoint::ofThisProcess(std::string vmId, std::string checkpointId, std::string name) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  RecordedCheckpoint r{std::move(vmId), std::move(checkpointId), std::move(name), pid,
                       processStartTime(pid).value_or(0)};
  // Failing to learn the installation is tolerated. ownerInstallation then stays empty, and
  // ownerRuns judges the record by pid, start and program name.
  try {
    const ProcessHolder me = thisProcessHolder();
    r.ownerInstallation = me.installation;
    r.ownerBoot = me.boot;
  } catch (const std::exception& e) {
    std::cerr << "HypervCheckpoints: this installation's id is unknown (" << e.what()
              << "); the checkpoint names its owner by pid and start only\n";
  }
  r.recordedAtMs = epochMillis(std::chrono::system_clock::now());
  return r;
}

HypervCheckpointRegistry::HypervCheckpointRegistry()
    : HypervCheckpointRegistry(paths::machineDataDir() / "hyperv-checkpoints.json") {}

HypervCheckpointRegistry::HypervCheckpointRegistry(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<RecordedCheckpoint> HypervCheckpointRegistry::entries() const {
  // Readers may overlap each other but wait for a running change. The result is a copy and can be
  // out of date once the lock is released.
  LockFile lock(file_, LOCK_SH);
  return load(file_);
}

void HypervCheckpointRegistry::add(const RecordedCheckpoint& entry) {
  change(file_, [&](auto& entries) { entries.push_back(entry); });
}

void HypervCheckpointRegistry::forget(const std::string& checkpointId) {
  // Drops every record with this id, duplicates included, since add does not look for them. An
  // unknown id is no error; the same records are written back.
  change(file_, [&](auto& entries) {
    std::erase_if(entries, [&](const RecordedCheckpoint& e) { return e.checkpointId == checkpointId; });
  });
}

std::string HypervCheckpointRegistry::createCheckpoint(ProcessRunner& runner, const std::string& vmId,
                                                       const std::string& name) {
  ProcessResult r = runner.run(powerShellRequest(hyperv_scripts::checkpointVm(vmId, name)));
  if (!r.started()) throw StateError("Checkpoint-VM could not start: " + *r.startError);
  if (r.exitCode != 0) {
    throw StateError("Checkpoint-VM failed: " + HypervDetectionService::truncateForLog(trimmed(r.err)));
  }
  // Parsing without exceptions brings unreadable output to the same StateError as a missing,
  // non-text or empty id.
  Json doc = Json::parse(trimmed(r.out), nullptr, false);
  if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string() || doc["id"].get<std::string>().empty()) {
    throw StateError("Checkpoint-VM gave no checkpoint id: " + HypervDetectionService::truncateForLog(r.out));
  }
  std::string id = doc["id"].get<std::string>();
  add(RecordedCheckpoint::ofThisProcess(vmId, id, name));
  return id;
}

bool HypervCheckpointRegistry::removeCheckpoint(ProcessRunner& runner, const std::string& checkpointId,
                                                std::ostream& diag) {
  ProcessResult r = runner.run(powerShellRequest(hyperv_scripts::removeCheckpoint(checkpointId)));
  if (r.started() && r.exitCode == 0) {
    forget(checkpointId);
    return true;
  }
  std::string why = r.started() ? HypervDetectionService::truncateForLog(trimmed(r.err)) : *r.startError;
  // A checkpoint Hyper-V no longer has (removed by hand) has nothing left to sweep.
  if (r.started() && r.err.find("unable to find a checkpoint") != std::string::npos) {
    diag << "HypervCheckpoints: checkpoint " << checkpointId << " is gone; forgetting it\n";
    forget(checkpointId);
    return true;
  }
  diag << "HypervCheckpoints: removing checkpoint " << checkpointId << " failed: " << why << '\n';
  return false;
}

bool HypervCheckpointRegistry::heldByLiveProcess(const std::string& checkpointId) const {
  return liveOwnerOf(checkpointId).has_value();
}

std::optional<std::int64_t> HypervCheckpointRegistry::liveOwnerOf(const std::string& checkpointId) const {
  // When an id has several records, one running owner is enough to hold it, and the first such
  // owner's pid is returned.
  for (const auto& e : entries()) {
    if (e.checkpointId == checkpointId && ownerRuns(e)) return e.ownerPid;
  }
  return std::nullopt;
}

void HypervCheckpointRegistry::sweepOrphans(ProcessRunner& runner, std::ostream& diag) {
  // entries releases its lock before the loop starts; this matters because removeCheckpoint calls
  // forget, which needs the exclusive lock. A removal that returns false is already logged, and
  // the loop goes on to the next record.
  for (const auto& e : entries()) {
    if (ownerRuns(e)) continue;
    diag << "HypervCheckpoints: removing orphaned checkpoint " << e.name << " (" << e.checkpointId << ") of VM "
         << e.vmId << ", owner process " << e.ownerPid << " is gone\n";
    removeCheckpoint(runner, e.checkpointId, diag);
  }
}

}  // namespace corvane
