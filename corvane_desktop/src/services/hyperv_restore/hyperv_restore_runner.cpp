/*
 * Restores the chosen VMs of one restore point into a folder per VM, with the disk files and a
 * text file on how to attach them. HypervRestoreRunner::restore builds a VmDiskRestore and calls
 * its phases in a fixed order: the checks come first and fill in the backend, the decryption plan,
 * the VM list, the paths and the chunk catalog, and each later phase reads what the earlier ones
 * stored. Disks are then written one after another through reassembleSingle. A disk's failure goes
 * into its report, whereas a refusal or a cancellation seen between disks leaves as an exception.
 */
#include "services/hyperv_restore/hyperv_restore_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sys/stat.h>

#include "common/errors.h"
#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "models/backup_destination.h"
#include "platform/atomic_file.h"
#include "runtime/run_log.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/hyperv_restore/hyperv_chain_reassembler.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/destination_backends.h"
#include "services/restore/chunk_body_opener.h"
#include "services/restore/restore_decrypt_worker_pool.h"
#include "winhost/host_fs.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The first line of the README a restore writes into each VM's folder: how
// a file the agent wrote is known.
constexpr const char* kReadmeTitle = "Corvane — Hyper-V VM Restore";

// `disk` points into the manifest and owns nothing, so the manifest has to outlive the plan. It
// may point at an entry that is not an object, which chunkIdsOf refuses when the disk's turn
// comes.
struct DiskPlan {
  const Json* disk = nullptr;
  std::string fileName;
  fs::path output;
};

// Filled in two steps: chooseVms sets `vm` and `name`, nameFiles sets `folder` and `disks`.
struct VmPlan {
  const Json* vm = nullptr;
  std::string name;
  fs::path folder;
  std::vector<DiskPlan> disks;
};

// The printable characters Windows does not allow in a file name. Both slashes are among them, so
// a cleaned name cannot add a folder level.
bool isForbidden(unsigned char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' || c == '*';
}

// Control characters are dropped and forbidden ones become "_", then blanks are trimmed at both
// ends. "a:b. " gives "a_b" with dropTrailingDots and "a_b." without. The result can be empty,
// which callers that need a name must handle.
std::string cleanName(const std::string& in, bool dropTrailingDots) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 32) continue;
    out += isForbidden(c) ? '_' : static_cast<char>(c);
  }
  // Dots and blanks are removed together, because taking off one can bring the other to the end,
  // as in "a. .".
  if (dropTrailingDots) {
    while (!out.empty() && (out.back() == '.' || std::isspace(static_cast<unsigned char>(out.back())))) out.pop_back();
  }
  std::size_t a = 0, b = out.size();
  while (a < b && std::isspace(static_cast<unsigned char>(out[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(out[b - 1]))) --b;
  return out.substr(a, b - a);
}

// For comparing names only; the names that are written keep their case.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An absent value and one that is not text both read as "", so callers test for empty instead of
// catching type errors.
std::string textOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes numbers stored as fractions too and cuts toward zero: 3.9 gives 3. Going through double
// keeps whole numbers exact up to 2^53. No value means absent or not a number, which callers tell
// apart from 0.
std::optional<std::int64_t> integerOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(it->get<double>()));
}

// A manifest value as written there: text unquoted, numbers as stored.
std::string asWritten(const Json& o, const char* key, const std::string& absent) {
  auto it = o.find(key);
  // A null value is treated as absent, so it shows as the caller's placeholder and not as "null".
  if (it == o.end() || it->is_null()) return absent;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Returns a reference into `o`, or to one shared empty list when the value is missing or not a
// list. Callers can loop without a test, and may keep pointers to entries as long as `o` lives.
const Json& listAt(const Json& o, const char* key) {
  static const Json empty = Json::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

// Letters, digits, "_", "-", "/", "." and blanks (set ids may hold dots and
// blanks), and never "..": nothing that could climb out of the store.
bool isSafeStoragePrefix(const std::string& prefix) {
  // Two dots in a row are refused wherever they stand, even in "a..b". An empty prefix passes both
  // tests, so a manifest without one is accepted.
  if (prefix.find("..") != std::string::npos) return false;
  return std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '/' || c == '.' || c == ' ';
  });
}

// "SCSI:0:1" → "SCSI 0-1"; "" when the disk records no controller.
std::string controllerLabel(const Json& disk) {
  std::string c = textOf(disk, "controller");
  if (c.empty()) return c;
  const std::size_t first = c.find(':');
  if (first != std::string::npos) {
    c[first] = ' ';
    const std::size_t second = c.find(':', first + 1);
    if (second != std::string::npos) c[second] = '-';
  }
  // Colons after the second are still there at this point and become "_": "A:0:1:2" ends as "A
  // 0-1_2".
  return cleanName(c, false);
}

// Keeps the extension last: "disk.vhdx" with " (SCSI 0-1)" gives "disk (SCSI 0-1).vhdx". A name
// without a dot, or with just a leading one, gets the suffix at its end.
std::string withSuffix(const std::string& fileName, const std::string& suffix) {
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot == 0) return fileName + suffix;
  return fileName.substr(0, dot) + suffix + fileName.substr(dot);
}

// Makes the names unique (case-insensitively, as Windows compares them): a
// name shared by several gets the suffix each one offers, and the position
// when that is not enough.
void makeUnique(std::vector<std::string>& names, const std::function<std::string(std::size_t)>& suffixOf,
                const std::function<std::string(const std::string&, const std::string&)>& apply) {
  std::map<std::string, int> count;
  for (const std::string& n : names) ++count[lowered(n)];
  std::vector<std::string> out = names;
  // Each holder of a shared name is given its suffix, the first one included, and counting uses
  // the names as they came in. "a.vhdx" and "A.vhdx" count as shared.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (count[lowered(names[i])] < 2) continue;
    const std::string suffix = suffixOf(i);
    if (!suffix.empty()) out[i] = apply(names[i], " (" + suffix + ")");
  }
  // Second pass, for names that still coincide because their suffixes were empty or equal. The
  // first holder keeps its name and a later one gets its position counted from 1: two entries "d
  // (x)" become "d (x)" and "d (x) (2)".
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (++seen[lowered(out[i])] > 1) out[i] = apply(out[i], " (" + std::to_string(i + 1) + ")");
  }
  names = std::move(out);
}

// The folder of each VM (unique in the target folder) and the file of each
// of its disks (unique in the folder), in the restore point's order.
struct NamePlan {
  std::string folder;
  std::vector<std::string> files;
};

// Both the planned paths and the paths written come from here, which keeps them in agreement. The
// names depend on which VMs are passed and in what order: two VMs of one name get suffixes when
// both are chosen, but one chosen alone keeps the plain name.
std::vector<NamePlan> namesOf(const std::vector<const Json*>& vms) {
  std::vector<std::string> folders;
  for (const Json* vm : vms) {
    const std::string name = textOf(*vm, "name");
    folders.push_back(HypervRestoreRunner::safeFolderName(name.empty() ? "unknown" : name));
  }
  // VMs that share a folder name are told apart by the first 8 characters of their id; a shorter
  // id is used whole.
  makeUnique(
      folders, [&](std::size_t i) { return textOf(*vms[i], "id").substr(0, 8); },
      [](const std::string& n, const std::string& s) { return n + s; });
  std::vector<NamePlan> out;
  for (std::size_t i = 0; i < vms.size(); ++i) {
    std::vector<const Json*> disks;
    std::vector<std::string> files;
    // One file name per entry, also for entries that are not objects. The suffix function below
    // and nameFiles both rely on equal positions in the two lists.
    for (const Json& d : listAt(*vms[i], "disks")) {
      disks.push_back(&d);
      files.push_back(HypervRestoreRunner::diskFileName(d));
    }
    makeUnique(files, [&](std::size_t j) { return disks[j]->is_object() ? controllerLabel(*disks[j]) : ""; },
               withSuffix);
    out.push_back({folders[i], std::move(files)});
  }
  return out;
}

// Chooses the destination to read from: the recorded index when there is one, else the sole
// destination, else the one whose stored id matches. Reading from a guessed destination is avoided
// by raising whenever the choice is not unique.
std::shared_ptr<BackupBackend> backendOf(const ManifestInfo& point) {
  const auto& destinations = point.backupSet.destinations();
  if (destinations.empty()) throw StateError("The backup set of this restore point has no destination.");
  if (point.destinationIndex) {
    // The index was taken when the point was listed and the set may have fewer destinations now,
    // so it is checked before use.
    if (*point.destinationIndex >= destinations.size()) {
      throw StateError("The destination this restore point was listed from is no longer part of its backup set.");
    }
    return installedDestinationBackendFactory()(destinations[*point.destinationIndex]);
  }
  if (destinations.size() == 1) return installedDestinationBackendFactory()(destinations.front());
  // Without a listing, only a destination of a kind no other one has can be told.
  const DestinationConfig* only = nullptr;
  // Counts the matches and remembers the first. Two destinations with the same stored id give 2,
  // and the choice is refused below.
  int matches = 0;
  for (const DestinationConfig& d : destinations) {
    if (destinationStoredId(d.destination()) == point.destinationId && ++matches == 1) only = &d;
  }
  if (matches == 1) return installedDestinationBackendFactory()(*only);
  throw StateError("Cannot tell which destination of the backup set holds this restore point; pick it from the "
                   "restore point list again.");
}

// One Hyper-V restore, from its run log opened to its result, a method per
// phase; HypervRestoreRunner::restore calls them in order.
class VmDiskRestore {
 public:
  // Keeps references to the manifest, folder, options, token and callback, so the object must not
  // outlive the call that made it. The log is opened here, which lets even the first check write
  // its refusal there.
  VmDiskRestore(const ManifestInfo& manifest, const std::string& targetFolder, std::shared_ptr<BackupBackend> backend,
                const HypervRestoreOptions& options, const std::optional<CancellationToken>& cancelToken,
                const std::function<void(const HypervRestoreProgress&)>& onProgress)
      : started_(std::chrono::steady_clock::now()),
        manifest_(manifest),
        targetFolder_(targetFolder),
        options_(options),
        cancelToken_(cancelToken),
        onProgress_(onProgress),
        setId_(manifest.backupSet.id().empty() ? manifest.backupSetId : manifest.backupSet.id()),
        key_(manifest.key),
        m_(manifest.manifest),
        log_(RunLogger::open("restore-" + setId_)),
        result_(resultFor(targetFolder, log_)),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        hostFs_(options.hostFs ? *options.hostFs : ownFs_),
        backend_(std::move(backend)) {}

  // The manifest's version, its reference checkpoint, its kind and its
  // storage prefix, then the backend the restore point is read from.
  void checkManifest() {
    const Json& m = m_;
    const std::string& key = key_;
    if (!m.is_object()) throw StateError("Hyper-V restore point " + key + " has no readable manifest.");
    auto version = m.find("hyperv_manifest_version");
    if (version == m.end() || !version->is_number()) {
      throw StateError("Hyper-V manifest \"" + key +
                       "\" declares no hyperv_manifest_version: it predates manifests that record every disk whole "
                       "and cannot be restored by this agent.");
    }
    // A version stored as 3.0 counts as 3. The two comparisons below then name the reason, too new
    // or too old, in separate messages.
    const auto v = static_cast<std::int64_t>(std::trunc(version->get<double>()));
    if (v > HypervRestoreRunner::kHighestManifestVersion) {
      throw StateError("Hyper-V manifest \"" + key + "\" declares hyperv_manifest_version=" + std::to_string(v) +
                       " which is newer than this agent supports (3). Upgrade the agent to restore.");
    }
    if (v < HypervRestoreRunner::kLowestManifestVersion) {
      throw StateError("Hyper-V manifest \"" + key + "\" declares hyperv_manifest_version=" + std::to_string(v) +
                       ": manifests older than version 3 do not record every disk whole and cannot be restored "
                       "by this agent.");
    }
    // Null and empty text mean no reference. Another value, even one that is not text, is taken as
    // a reference and refused.
    if (auto ref = m.find("reference_checkpoint"); ref != m.end() && !ref->is_null() &&
                                                   !(ref->is_string() && ref->get<std::string>().empty())) {
      throw StateError("Hyper-V manifest \"" + key + "\" names the reference checkpoint " + ref->dump() +
                       ": its disks hold only the changes since that checkpoint and cannot be restored on their own.");
    }
    // The kind goes into log lines and does not change how disks are read; a value other than
    // "incremental" leaves it at "full".
    if (auto k = m.find("backup_kind"); k != m.end() && k->is_string() && k->get<std::string>() == "incremental") {
      kind_ = "incremental";
    }
    const std::string prefix = manifest_.storagePrefix.value_or("");
    if (!isSafeStoragePrefix(prefix)) {
      log_.error("refusing manifest with suspicious storage_prefix: " + prefix);
      throw StateError("Manifest storage_prefix contains characters that look like path injection — refusing to "
                       "restore. Prefix: " + prefix);
    }
    // A backend given by the caller is kept. Choosing one comes last, so an unusable manifest is
    // refused before its destination is looked up. loadCatalog needs the backend set here.
    if (!backend_) backend_ = backendOf(manifest_);
  }

  // The decryption plan, refused when it cannot be carried out here.
  void planDecryption() {
    plan_ = planDecryptFromManifest(m_, keys_);
    // The missing key is reported before other plan errors. A key that is configured here but
    // locked asks the user to unlock it; otherwise the message is about importing the key.
    if (plan_.needsCrossMachineImport) {
      // Chunks read without the right key would only fail their hash check.
      throw StateError(keys_.isConfigured() && !keys_.isUnlocked() ? kUnlockBeforeRestoreMessage
                                                                   : kCrossMachineImportMessage);
    }
    if (plan_.error) throw StateError(*plan_.error);
  }

  // The VMs, in the restore point's order; every name asked for must match.
  void chooseVms(const std::set<std::string>& vmNames) {
    // An empty set of names chooses every VM entry that is an object. Several VMs may carry one
    // name, and then each is taken.
    const Json& m = m_;
    std::set<std::string> matched;
    for (const Json& vm : listAt(m, "vms")) {
      if (!vm.is_object()) continue;
      const std::string name = textOf(vm, "name");
      if (!vmNames.empty() && !vmNames.count(name)) continue;
      // The name as stored is recorded, before "unknown" stands in for an empty one, because the
      // check below compares with what the caller asked for.
      matched.insert(name);
      vms_.push_back(VmPlan{&vm, name.empty() ? "unknown" : name, {}, {}});
    }
    std::vector<std::string> missing;
    for (const std::string& n : vmNames) {
      if (!matched.count(n)) missing.push_back("\"" + n + "\"");
    }
    if (!missing.empty()) {
      std::string available;
      // Walks the manifest again, since vms_ holds just the chosen VMs and the message should list
      // what could have been asked for.
      for (const Json& vm : listAt(m, "vms")) {
        if (vm.is_object()) available += (available.empty() ? "" : ", ") + textOf(vm, "name");
      }
      std::string names;
      for (const std::string& n : missing) names += (names.empty() ? "" : ", ") + n;
      // A VM that failed in the point's run is left out of its "vms" but
      // keeps its failed report in "files": say so, so the user looks for
      // it in another point instead of doubting its name.
      std::string failedInRun;
      for (const Json& f : listAt(m, "files")) {
        if (!f.is_object() || textOf(f, "status") != "failed") continue;
        const std::string name = textOf(f, "path");
        // Keeps failed entries that were asked for and not found. Asking for a and b when the
        // point holds a and a failed report for b names b as missing, lists a as available and
        // adds that b failed in that run.
        if (!vmNames.count(name) || matched.count(name)) continue;
        failedInRun += (failedInRun.empty() ? "" : ", ") + ("\"" + name + "\"");
      }
      throw StateError("No VM named " + names + " in this restore point. VMs in it: " +
                       (available.empty() ? std::string("(none)") : available) + "." +
                       (failedInRun.empty() ? std::string()
                                            : " " + failedInRun +
                                                  " failed in the backup run of this restore point, which therefore "
                                                  "does not hold it; restore it from another restore point."));
    }
  }

  // Folder and file names, unique within the target folder and each VM.
  void nameFiles() {
    // Turns the target folder into a path on this host and gives each chosen VM its folder and
    // disk paths. Needs the list from chooseVms. On the way it adds up the recorded sizes, the
    // total that progress is measured against.
    const fs::path target = hostFs_.map(targetFolder_);
    std::vector<const Json*> chosen;
    for (const VmPlan& vm : vms_) chosen.push_back(vm.vm);
    const std::vector<NamePlan> names = namesOf(chosen);
    for (std::size_t i = 0; i < vms_.size(); ++i) {
      VmPlan& vm = vms_[i];
      vm.folder = target / names[i].folder;
      std::size_t j = 0;
      for (const Json& d : listAt(*vm.vm, "disks")) {
        // A missing or negative size counts as 0, so one bad entry cannot lower the total of the
        // others.
        totalBytes_ += d.is_object() ? std::max<std::int64_t>(0, integerOf(d, "size_bytes").value_or(0)) : 0;
        vm.disks.push_back({&d, names[i].files[j], vm.folder / names[i].files[j]});
        // Advances once per entry, whatever its type, to stay in step with the names from namesOf.
        ++j;
      }
    }
  }

  // Disk files already in the target folder are refused unless replacing
  // is allowed.
  void refuseExistingFiles() {
    if (!options_.replaceExisting) {
      // The files are collected first so that one message can name them together. lstat also
      // reports links whose target is gone. reassembleSingle looks again before it writes each
      // disk, as files may appear in between.
      std::vector<std::string> present;
      for (const VmPlan& vm : vms_) {
        for (const DiskPlan& d : vm.disks) {
          struct stat st{};
          if (::lstat(d.output.c_str(), &st) == 0) present.push_back(d.output.string());
        }
      }
      if (!present.empty()) {
        std::string list;
        for (const std::string& p : present) list += (list.empty() ? "" : ", ") + p;
        throw StateError("The target folder already holds " + std::to_string(present.size()) +
                         " of the disk files to restore (" + list +
                         ") — refusing to overwrite them. Choose an empty folder or allow replacing existing files.");
      }
    }
  }

  // The set's chunk catalog, for the run's key.
  void loadCatalog() {
    // The user id recorded in the manifest is used unless it or the set id is empty; then both
    // cases fall back to the local user.
    std::string userId = textOf(m_, "user_id");
    if (setId_.empty() || userId.empty()) userId = "local-user";
    const std::optional<Bytes> keyBytes =
        plan_.encryptor ? std::optional<Bytes>(plan_.encryptor->keyBytes()) : std::nullopt;
    catalog_ = std::make_unique<ChunkResolver>(backend_, setId_, userId);
    // The key tag is made from the run's key, or from null when the plan has no encryptor, so
    // planDecryption has to come first.
    catalog_->loadCatalogForRestore(PackKeyTag::forRun(keyBytes ? &*keyBytes : nullptr));
  }

  // A refusal into the log, which closes.
  void logRefusal(const std::exception& e) {
    // Closes the log itself: on this path start() has not run, there are no workers to stop, and
    // finish() is not called.
    log_.error(std::string("restore refused: ") + e.what());
    log_.close();
  }

  // The start into the log, and the decrypt workers.
  void start() {
    // Self-contained manifests: the restore point alone is its chain.
    log_.info("chain_validated length=1 kinds=" + kind_);
    log_.phase("start", {{"manifest_key", key_},
                         {"target_folder", targetFolder_},
                         {"vm_count", static_cast<std::int64_t>(vms_.size())},
                         {"total_bytes", totalBytes_},
                         {"chain_length", std::int64_t{1}},
                         {"leaf_kind", kind_}});

    std::optional<Bytes> poolKey =
        plan_.encryptor ? std::optional<Bytes>(plan_.encryptor->keyBytes()) : std::nullopt;
    // pool_ can be empty afterwards, which finish() allows for; the opener made below then gets a
    // null pool pointer.
    pool_ = RestoreDecryptWorkerPool::trySpawn(poolKey, options_.decryptWorkerBody);
    // Wipes this local copy of the key once the workers have been started; the plan still holds
    // its encryptor.
    if (poolKey) secureZero(*poolKey);
    bodies_ = std::make_unique<ChunkBodyOpener>(pool_.get(), plan_);
  }

  // Each VM in turn: its folder, its disks, its RESTORE_INFO.txt.
  // Raises BackupCancelledException when cancelled before a VM or a disk.
  void restoreVms() {
    for (const VmPlan& vm : vms_) restoreVm(vm);
  }

  // Whether every disk of every VM came back, into the result and the log.
  void summarize() {
    // Starts as false when no VM was restored, and a single failed disk turns the whole result
    // false. A VM without disks does not lower it.
    result_.success = !result_.vmReports.empty();
    for (const HypervVmRestoreReport& r : result_.vmReports) {
      for (const HypervDiskRestoreReport& d : r.disks) result_.success = result_.success && d.ok;
    }
    log_.phase("done",
               {{"vms_restored", static_cast<std::int64_t>(result_.vmReports.size())}, {"bytes_done", bytesDone_}});
  }

  // The decrypt workers shut down (cancelled first when the run was) and
  // the log closed.
  void finish() {
    // Called once after start(), on success and on failure alike. When the run was cancelled, the
    // workers are told so before the shutdown.
    if (pool_) {
      if (cancelToken_ && cancelToken_->isCancelled()) pool_->cancelAll();
      pool_->shutdownAll();
    }
    log_.close();
  }

  // Moves the result out, so it is called once, as the last step.
  HypervRestoreResult takeResult() { return std::move(result_); }

 private:
  // Static because the constructor's initializer list calls it, before the object is complete. It
  // reads the log's path, so the log must already be open.
  static HypervRestoreResult resultFor(const std::string& targetFolder, const RunLogger& log) {
    HypervRestoreResult result;
    result.targetFolder = targetFolder;
    result.logPath = log.path();
    return result;
  }

  // Without a token the run cannot be cancelled and this does nothing.
  void checkCancelled() {
    if (cancelToken_ && cancelToken_->isCancelled()) throw BackupCancelledException("Backup cancelled by user");
  }

  // Restores one VM and appends its report. A folder that cannot be created raises and ends the
  // whole run, unlike a failed disk, which is noted in the report while the next disk goes on.
  void restoreVm(const VmPlan& vm) {
    checkCancelled();
    std::error_code ec;
    fs::create_directories(vm.folder, ec);
    if (ec) throw FileSystemError("mkdir", vm.folder.string(), ec.value());
    log_.phase("vm", {{"name", vm.name}, {"folder", vm.folder.string()}});
    HypervVmRestoreReport report{vm.name, vm.folder.string(), {}};
    // The reports keep the manifest's order of disks, which the text file below repeats.
    for (const DiskPlan& d : vm.disks) {
      checkCancelled();
      report.disks.push_back(restoreDisk(vm, d));
    }
    // A RESTORE_INFO.txt this agent did not write is the user's and stays:
    // ours then goes beside it as RESTORE_INFO-Corvane.txt.
    std::string readme = "RESTORE_INFO.txt";
    try {
      if (const std::optional<Bytes> existing = readFileIfExists(vm.folder / readme)) {
        // Compares the start of the file only, and the minimum keeps a shorter file from being
        // read past its end. The title has to fit into these 64 bytes, or the agent would take its
        // own files for the user's.
        const std::string head(existing->begin(), existing->begin() + std::min<std::size_t>(existing->size(), 64));
        if (!head.starts_with(kReadmeTitle)) {
          log_.info("readme_kept path=" + (vm.folder / readme).string() + " (not written by Corvane)");
          readme = "RESTORE_INFO-Corvane.txt";
        }
      }
      writeFileAtomic(vm.folder / readme,
                      toBytes(HypervRestoreRunner::vmReadme(*vm.vm, report.disks,
                                                            localIsoString(std::chrono::system_clock::now()))));
    } catch (const std::exception& e) {
      // A text file that cannot be read or written is logged and no more: the disks are in place,
      // and the result does not change.
      log_.error("readme write failed for " + vm.name + " (" + readme + "): " + e.what());
    }
    // Moved only now, because the text file above is made from the disk reports.
    result_.vmReports.push_back(std::move(report));
  }

  // One disk written from its chunks; any failure fails this disk only.
  HypervDiskRestoreReport restoreDisk(const VmPlan& vm, const DiskPlan& d) {
    const Json& disk = *d.disk;
    // Stays without a value when no size is recorded; reassembleSingle then skips its length
    // check, whereas a recorded 0 is checked.
    const std::optional<std::int64_t> size = disk.is_object() ? integerOf(disk, "size_bytes") : std::nullopt;
    log_.phase("disk", {{"vm", vm.name},
                        {"name", d.fileName},
                        {"expected_bytes", size.value_or(0)},
                        {"chain_length", std::int64_t{1}}});
    // Begins as a failure with 0 bytes, so leaving through the catch below needs nothing but the
    // error text.
    HypervDiskRestoreReport r{d.fileName, d.output.string(), 0, false, std::nullopt};
    try {
      const std::vector<std::string> ids = chunkIdsOf(vm, d, size);
      ReassembleTarget out{d.output, options_.replaceExisting, size};
      const std::int64_t written = reassembleSingle(
          *bodies_, ids, log_,
          [&](std::int64_t n) {
            // Runs on the calling thread, from the writing loop of reassembleSingle, so the
            // counter needs no lock. It adds up over the disks of the run, and bytes written for a
            // disk that fails later stay counted.
            bytesDone_ += n;
            if (onProgress_) {
              onProgress_(HypervRestoreProgress{vm.name, d.fileName, bytesDone_, totalBytes_,
                                                millisecondsSince(started_)});
            }
          },
          out, *catalog_, cancelToken_);
      log_.info("chain_step_done idx=0 kind=" + kind_ + " vm=" + vm.name + " disk=" + d.fileName +
                " written=" + std::to_string(written));
      // Reached only once reassembleSingle has returned, which means the file already has its
      // final name.
      r.ok = true;
      r.bytesWritten = written;
      log_.info("disk_done " + vm.name + "/" + d.fileName + " written=" + std::to_string(written));
    } catch (const std::exception& e) {
      r.error = e.what();
      log_.error("disk failed " + vm.name + "/" + d.fileName + ": " + e.what());
    }
    return r;
  }

  // The disk's chunk ids, checked against its chunk count and its size.
  std::vector<std::string> chunkIdsOf(const VmPlan& vm, const DiskPlan& d, const std::optional<std::int64_t>& size) {
    // Refuses a damaged entry before a chunk is fetched. A missing or null list is no error in
    // itself: it gives no ids, and the two checks at the end decide whether that fits the rest of
    // the entry.
    const Json& disk = *d.disk;
    if (!disk.is_object()) throw StateError("the restore point's entry for this disk is not an object");
    std::vector<std::string> ids;
    auto hashes = disk.find("chunk_hashes");
    if (hashes != disk.end() && !hashes->is_null()) {
      if (!hashes->is_array()) throw StateError("chunk_hashes of \"" + vm.name + "/" + d.fileName + "\" is not a list");
      for (const Json& h : *hashes) {
        if (!h.is_string()) throw StateError("chunk_hashes of \"" + vm.name + "/" + d.fileName + "\" holds a non-text id");
        ids.push_back(h.get<std::string>());
      }
    }
    // Checked when a count is recorded: a chunk_count of 5 beside 4 ids is refused. Without a
    // count, the length check in reassembleSingle is what remains.
    if (auto count = integerOf(disk, "chunk_count"); count && *count != static_cast<std::int64_t>(ids.size())) {
      throw StateError("chain entry 0 (" + key_ + ") is inconsistent: chunk_count=" + std::to_string(*count) +
                       " but chunk_hashes contains " + std::to_string(ids.size()) +
                       ". The backup may have been truncated.");
    }
    // No chunks is right for a disk of size 0, which gives an empty file. With a size above 0 it
    // means the disk was not captured. An unrecorded size reads as 0 here and passes.
    if (ids.empty() && size.value_or(0) > 0) {
      throw StateError("disk \"" + vm.name + "/" + d.fileName +
                       "\" was not captured in the backup run of this restore point (it records no chunks for " +
                       std::to_string(*size) +
                       " bytes: the VM failed in that run). Restore it from another restore point.");
    }
    return ids;
  }

  // Members are initialized in the order they are declared, whatever the constructor's list says.
  // The log needs setId_, the result needs the open log, and hostFs_ may refer to ownFs_, so these
  // must keep their order.
  const std::chrono::steady_clock::time_point started_;
  const ManifestInfo& manifest_;
  const std::string& targetFolder_;
  const HypervRestoreOptions& options_;
  const std::optional<CancellationToken>& cancelToken_;
  const std::function<void(const HypervRestoreProgress&)>& onProgress_;
  const std::string setId_;
  const std::string& key_;
  const Json& m_;
  RunLogger log_;
  HypervRestoreResult result_;
  EncryptionKeyService& keys_;
  const HostFs ownFs_;
  const HostFs& hostFs_;
  std::shared_ptr<BackupBackend> backend_;
  RestoreDecryptPlan plan_;
  // Its plans hold pointers into the manifest behind m_, which stays unchanged during the run.
  std::vector<VmPlan> vms_;
  std::unique_ptr<ChunkResolver> catalog_;
  std::string kind_ = "full";
  std::int64_t totalBytes_ = 0;
  // Declared before the opener that uses it, so it is destroyed after it.
  std::unique_ptr<RestoreDecryptWorkerPool> pool_;
  std::unique_ptr<ChunkBodyOpener> bodies_;  // over pool_
  std::int64_t bytesDone_ = 0;
};

}  // namespace

// Holds the manifest, folder and options as members of its own; the references and pointers of a
// running VmDiskRestore lead to these.
HypervRestoreRunner::HypervRestoreRunner(ManifestInfo manifest, std::string targetFolder,
                                         std::shared_ptr<BackupBackend> backend, HypervRestoreOptions options)
    : manifest_(std::move(manifest)),
      targetFolder_(std::move(targetFolder)),
      backend_(std::move(backend)),
      options_(std::move(options)) {}

// Dots at the end go as well, so " .. " comes out empty and becomes "_": a VM's name cannot lead
// to the parent folder. "a/b" becomes "a_b".
std::string HypervRestoreRunner::safeFolderName(const std::string& vmName) {
  const std::string out = cleanName(vmName, true);
  return out.empty() ? "_" : out;
}

// Works out the paths from the manifest alone, without touching the disk. The VMs are filtered as
// chooseVms does it, so the names agree with the later restore; a name that matches no VM is
// ignored here instead of refused.
std::vector<std::string> HypervRestoreRunner::plannedDiskPaths(const Json& manifest, const std::string& targetFolder,
                                                               const std::set<std::string>& vmNames) {
  std::vector<const Json*> vms;
  if (manifest.is_object()) {
    for (const Json& vm : listAt(manifest, "vms")) {
      if (vm.is_object() && (vmNames.empty() || vmNames.count(textOf(vm, "name")))) vms.push_back(&vm);
    }
  }
  // A Windows target takes backslashes, a POSIX one slashes.
  const bool windows = targetFolder.find('\\') != std::string::npos ||
                       (targetFolder.size() >= 2 && targetFolder[1] == ':');
  // "D:\Out" or a bare "D:" gives backslashes, "/mnt/out" gives slashes. The choice rests on the
  // text of the target, not on the system this runs on.
  const char sep = windows ? '\\' : '/';
  std::string base = targetFolder;
  // A separator is added only when the folder does not end in one, and an empty folder stays
  // empty, which makes the paths relative.
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += sep;
  std::vector<std::string> out;
  for (const NamePlan& plan : namesOf(vms)) {
    for (const std::string& file : plan.files) out.push_back(base + plan.folder + sep + file);
  }
  return out;
}

// Uses "file_name", else the last part of "path", cut at either kind of slash: "D:\VMs\a\x.vhdx"
// gives "x.vhdx".
std::string HypervRestoreRunner::diskFileName(const Json& disk) {
  std::string name = disk.is_object() ? textOf(disk, "file_name") : std::string();
  if (name.empty() && disk.is_object()) name = textOf(disk, "path");
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = cleanName(name, false);
  // Nothing left, or a name that would mean a folder, is replaced by a fixed name. Several such
  // disks in one VM are then told apart by makeUnique.
  return name.empty() || name == "." || name == ".." ? "disk.vhdx" : name;
}

// Builds the text without touching files. Fields missing from the manifest show as "?", except
// where a command needs a usable value.
std::string HypervRestoreRunner::vmReadme(const Json& vm, const std::vector<HypervDiskRestoreReport>& disks,
                                          const std::string& restoredAt) {
  std::string name = textOf(vm, "name");
  if (name.empty()) name = "unknown";
  std::string generation = asWritten(vm, "generation", "?");
  std::int64_t memoryBytes = 0;
  if (auto it = vm.find("memory_mb"); it != vm.end() && it->is_number()) {
    // The New-VM command takes bytes: 2048 becomes 2147483648. A missing value leaves 0.
    memoryBytes = static_cast<std::int64_t>(std::trunc(it->get<double>() * 1048576.0));
  }
  // The title has to stay the first line, since restoreVm recognizes the agent's own files by how
  // they begin.
  std::vector<std::string> lines = {kReadmeTitle,
                                    std::string(36, '='),
                                    "",
                                    "VM:           " + name,
                                    "Generation:   " + generation,
                                    "vCPU:         " + asWritten(vm, "processor_count", "?"),
                                    "Memory (MB):  " + asWritten(vm, "memory_mb", "?"),
                                    "Restored at:  " + restoredAt,
                                    "",
                                    "Disks:"};
  for (const HypervDiskRestoreReport& d : disks) {
    lines.push_back("  - " + d.fileName + "  (" + std::to_string(d.bytesWritten) + " bytes, " +
                    (d.ok ? std::string("OK") : "FAILED: " + d.error.value_or("")) + ")");
  }
  const std::string restored = name + "-restored";
  // The generation falls back to 2 here and not to "?", because this line is meant to be run as a
  // command.
  lines.insert(lines.end(), {"", "Re-attach to Hyper-V:", "", "  # 1. Create the VM with the same generation",
                             "  New-VM -Name \"" + restored + "\" -Generation " + asWritten(vm, "generation", "2") +
                                 " -MemoryStartupBytes " + std::to_string(memoryBytes) + "B",
                             "", "  # 2. Attach each VHD"});
  for (const HypervDiskRestoreReport& d : disks) {
    lines.push_back("  Add-VMHardDiskDrive -VMName \"" + restored + "\" -Path \"" + d.outputPath + "\"");
  }
  lines.insert(lines.end(), {"", "  # 3. Start the VM", "  Start-VM -Name \"" + restored + "\"", "", "Notes:",
                             "  - On dissimilar hardware, install hardware-specific drivers via",
                             "    the integration services or the Hyper-V Recovery Environment.",
                             "  - First boot may need to re-activate Windows depending on edition."});
  std::string out;
  // Line breaks go between the lines, so the text does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Runs the phases of one restore. A refused restore raises after its reason is logged, a cancelled
// one raises after the workers are stopped, and failed disks show up in the returned result.
HypervRestoreResult HypervRestoreRunner::restore(const std::set<std::string>& vmNames,
                                                 const std::optional<CancellationToken>& cancelToken,
                                                 const std::function<void(const HypervRestoreProgress&)>& onProgress) {
  VmDiskRestore run(manifest_, targetFolder_, backend_, options_, cancelToken, onProgress);

  // Everything that refuses the restore happens before anything is written.
  try {
    // The order matters: loadCatalog needs the backend from the first call and the plan from the
    // second, and the check for existing files needs the paths that nameFiles derives from the
    // chosen VMs.
    run.checkManifest();
    run.planDecryption();
    run.chooseVms(vmNames);
    run.nameFiles();
    run.refuseExistingFiles();
    run.loadCatalog();
  } catch (const std::exception& e) {
    run.logRefusal(e);
    throw;
  }

  run.start();
  try {
    run.restoreVms();
    run.summarize();
  } catch (...) {
    // Stops the workers and closes the log before the exception goes on; the partly filled result
    // is dropped, while disks already finished stay in the target folder.
    run.finish();
    throw;
  }
  run.finish();
  return run.takeResult();
}

}  // namespace corvane
