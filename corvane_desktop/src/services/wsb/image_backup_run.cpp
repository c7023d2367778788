#include "services/wsb/image_backup_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/errors.h"
#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "pipeline/streaming_pipeline_worker.h"
#include "platform/stale_files.h"
#include "runtime/run_log.h"
#include "services/backup/file_manifest.h"
#include "services/backup/previous_manifest.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/host/host_fs.h"
#include "services/host/process_runner.h"
#include "services/host/windows_tools.h"
#include "services/housekeeping/store_keys.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "services/keys/secret_bytes.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/image_tree_paths.h"
#include "services/wsb/private_staging.h"
#include "services/wsb/staging_drive.h"
#include "services/wsb/wbadmin_output.h"

namespace corvane {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLockedMessage =
    "Backup encryption is locked. Unlock it from Settings → Security before running this backup.";
constexpr const char* kWbadminMissingMessage =
    "wbadmin.exe is not available on this machine. Install the \"Windows Server Backup\" feature (Server Manager → "
    "Add Roles and Features) and try again.";
constexpr const char* kAllVolumesIncludedMessage =
    "BMR needs an external staging destination because every local volume is part of the backup. Plug in a USB "
    "drive (or attach a NAS share) with at least the same amount of free space as the source volumes, and re-run.";

std::uint64_t spoolSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

Bytes hexToBytes(const std::string& hex) {
  Bytes out(hex.size() / 2);
  auto nibble = [&hex](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw InvalidArgumentError("hash", "not a hexadecimal chunk id", hex);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// Test seam: CORVANE_TEST_RUN_START_MS pins the run's start in epoch
// milliseconds, as for the file runner, so that tests can start two runs of
// one set "in the same millisecond".
std::optional<std::int64_t> pinnedRunStartMs() {
  const char* pinned = std::getenv("CORVANE_TEST_RUN_START_MS");
  if (!pinned || !*pinned) return std::nullopt;
  try {
    return std::stoll(pinned);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The decimal stems of the keys below `prefix` ending in one of `suffixes`:
// the names runs of the set have taken.
void collectStems(BackupBackend& backend, const std::string& prefix, std::initializer_list<std::string_view> suffixes,
                  std::set<std::int64_t>& stems) {
  for (const std::string& key : backend.listGuarded(prefix).keys) {
    for (std::string_view suffix : suffixes) {
      if (key.size() <= prefix.size() + suffix.size() || !key.ends_with(suffix)) continue;
      const std::string stem = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
      if (stem.empty() || stem.size() > 18 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
      stems.insert(std::stoll(stem));
    }
  }
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

class ImageBackupRun {
 public:
  ImageBackupRun(const ImageBackupKind& kind, const BackupSet& set, const std::string& userId,
                 std::shared_ptr<BackupBackend> backend, int streamConcurrency, const ImageBackupOptions& options,
                 const CancellationToken& token, const std::function<void(const ImageBackupProgress&)>& onProgress)
      : kind_(kind),
        set_(set),
        userId_(userId),
        backend_(std::move(backend)),
        streamConcurrency_(std::max(1, streamConcurrency)),
        options_(options),
        token_(token),
        onProgress_(onProgress),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        runner_(options.processRunner ? *options.processRunner : defaultProcessRunner()),
        ownHostFs_(),
        hostFs_(options.hostFs ? *options.hostFs : ownHostFs_),
        startWall_(std::chrono::system_clock::now()),
        start_(SteadyClock::now()),
        runStartMs_(pinnedRunStartMs().value_or(epochMillis(startWall_))),
        computer_(wsbComputerName()),
        log_(RunLogger::open(set.id())) {}

  RunnerResult run();

 private:
  RunnerResult steps();
  void report(const std::string& phase, const std::string& message, std::int64_t fileIndex = 0,
              std::int64_t fileCount = 0, std::int64_t bytesDone = 0, std::int64_t totalBytes = 0,
              std::int64_t uploaded = 0, std::int64_t rate = 0, std::int64_t remaining = 0) {
    if (!onProgress_) return;
    onProgress_(ImageBackupProgress{phase, message, fileIndex, fileCount, bytesDone, totalBytes, uploaded,
                                    millisecondsSince(start_), rate, remaining});
  }
  RunnerResult failureResult(const std::string& message) {
    return RunnerResult{.success = false,
                        .filesProcessed = 0,
                        .bytesUploaded = 0,
                        .manifestKey = "",
                        .startedAt = IsoTime::local(startWall_),
                        .completedAt = IsoTime::localNow(),
                        .files = {},
                        .errorMessage = message,
                        .logPath = log_.path()};
  }
  bool wbadminAvailable();
  bool elevated();
  std::optional<std::string> pickStaging(std::string& refusal);
  std::string runWbadmin(const std::string& drive);
  void adoptTree(const std::string& drive);
  std::vector<ProducedFile> enumerateTree();
  StreamingBackupResult streamFile(const ProducedFile& file, std::int64_t index, std::int64_t count,
                                   std::int64_t bytesBefore, std::int64_t uploadedBefore, std::int64_t total,
                                   ChunkResolver& catalog, const std::optional<Bytes>& key);
  std::int64_t storePack(ChunkResolver& catalog, const PackKeyTag& tag);
  std::string writeManifest(const OrderedJson& files, const std::string& versionId,
                            const std::optional<SecretBytes>& dataKey);
  PackWriterIsolateOptions packWriterOptions(const std::string& packKey);
  void cleanup();

  const ImageBackupKind& kind_;
  const BackupSet& set_;
  const std::string& userId_;
  std::shared_ptr<BackupBackend> backend_;
  int streamConcurrency_;
  const ImageBackupOptions& options_;
  CancellationToken token_;
  const std::function<void(const ImageBackupProgress&)>& onProgress_;
  EncryptionKeyService& keys_;
  ProcessRunner& runner_;
  HostFs ownHostFs_;
  const HostFs& hostFs_;
  std::chrono::system_clock::time_point startWall_;
  SteadyClock::time_point start_;
  std::int64_t runStartMs_;
  std::string computer_;
  RunLogger log_;

  std::optional<PrivateStaging> staging_;
  // "<V>:\WindowsImageBackup" when this run's wbadmin made it and it was not
  // moved into the private staging folder.
  std::optional<fs::path> rootTree_;
  std::unique_ptr<PackWriterIsolate> packWriter_;
  std::unique_ptr<StoreLock> storeLock_;
  // Chunks this run appended: a chunk repeated in the images is stored once.
  std::unordered_set<std::string> appended_;
  std::vector<FileReport> reports_;
  std::int64_t uploaded_ = 0;  // uploaded bytes of the files streamed so far
  // The number naming the run's pack, index and manifest: its start, moved
  // past the names other runs of the set took (runs that start in one
  // millisecond, here or on another machine, never write over each other).
  std::int64_t runId_ = 0;
  std::set<std::int64_t> takenIds_;
  void chooseRunId(std::int64_t from) {
    runId_ = from;
    while (takenIds_.count(runId_) != 0) ++runId_;
    if (runId_ != runStartMs_) log_.info("run_id moved to " + std::to_string(runId_) + ": earlier names are taken");
  }
};

RunnerResult ImageBackupRun::run() {
  std::optional<RunnerResult> result;
  std::exception_ptr failure;
  try {
    result = steps();
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    // Nothing reached the destination: the pack is only stored after the last file.
    result = failureResult("cancelled by user");
    result->files = std::move(reports_);
  } catch (const std::exception& e) {
    log_.error(std::string("run aborted: ") + e.what());
    failure = std::current_exception();
  }
  cleanup();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}


RunnerResult ImageBackupRun::steps() {
  PhaseFields start = {{"set_name", set_.name()}, {"destination", set_.destinationId()}, {"computer_name", computer_}};
  start.insert(start.end(), kind_.startFields.begin(), kind_.startFields.end());
  log_.phase("start", start);

  if (keys_.isConfigured() && !keys_.isUnlocked()) {
    log_.error("encryption configured but locked — refusing to run");
    return failureResult(kLockedMessage);
  }
  std::shared_ptr<AesGcmEncryptor> serviceEncryptor = keys_.encryptor();
  const std::optional<KdfParams> kdfParams = keys_.kdfParams();
  if (!serviceEncryptor || !kdfParams) {
    log_.info("Backup encryption: none (passphrase not set)");
  } else {
    log_.info("Backup encryption: v1 with Argon2id params salt-length=" + std::to_string(kdfParams->salt.size()));
  }
  std::optional<SecretBytes> dataKey;
  if (serviceEncryptor) dataKey = SecretBytes(serviceEncryptor->keyBytes());

  report("precheck", "verifying environment");
  if (!wbadminAvailable()) {
    log_.error("precheck failed: wbadmin.exe not available");
    return failureResult(kWbadminMissingMessage);
  }
  if (!elevated()) {
    log_.error("precheck failed: process is not elevated");
    return failureResult(kind_.elevationMessage);
  }
  if (kind_.precheck) {
    if (std::optional<std::string> refusal = kind_.precheck(log_)) return failureResult(*refusal);
  }
  {
    // A plaintext run must not add to a set whose backups are encrypted.
    std::unique_ptr<AesGcmEncryptor> reader = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;
    PreviousManifest previous = loadPreviousManifest(*backend_, manifestsPrefixFor(userId_, set_.id()), reader.get(), log_);
    if (!dataKey && previous.encrypted) {
      log_.error("newest manifest " + previous.key.value_or("") +
                 " is encrypted but this run holds no data key — refusing to store plaintext");
      return failureResult("The newest backup of this set on " + backend_->name() +
                           " is encrypted, but backup encryption is not unlocked in this process. Unlock it from "
                           "Settings → Security (or set it up on this machine) before running this backup; nothing "
                           "was stored unencrypted.");
    }
  }
  std::string refusal;
  const std::optional<std::string> drive = pickStaging(refusal);
  if (!drive) return failureResult(refusal);
  log_.info("staging_drive selected=" + *drive);
  try {
    staging_ = PrivateStaging::create(hostFs_.map(*drive + "\\"), *drive + "\\", {"Corvane", kind_.type},
                                      sanitizeForFilename(set_.id()) + "-" + std::to_string(epochMillis(std::chrono::system_clock::now())));
  } catch (const StateError& e) {
    log_.error("precheck failed: " + e.message());
    return failureResult(e.message());
  }
  log_.info("staging_path created=" + staging_->displayPath());

  report("wbadmin", "wbadmin start " + kind_.wbadminVerb);
  const std::string versionId = runWbadmin(*drive);

  report("enumerate", "scanning WindowsImageBackup tree");
  const std::vector<ProducedFile> files = enumerateTree();
  std::int64_t total = 0;
  for (const ProducedFile& f : files) total += f.sizeBytes;
  log_.info("enumerated_files count=" + std::to_string(files.size()) + " total_bytes=" + std::to_string(total));

  // Held from before the catalog load until the manifest is written, so no
  // chunk cleanup of the set deletes a pack this run deduplicates against.
  storeLock_ = StoreLock::holdForBackup(
      *backend_, userId_, set_.id(), std::to_string(runStartMs_), token_,
      [this](const std::string& message) {
        log_.info(message);
        report("waiting", message);
      },
      options_.storeLock);
  ChunkResolver catalog(backend_, set_.id(), userId_);
  const std::optional<Bytes> keyCopy = dataKey ? std::optional<Bytes>(dataKey->copy()) : std::nullopt;
  const PackKeyTag tag = PackKeyTag::forRun(keyCopy ? &*keyCopy : nullptr);
  catalog.loadCatalogForBackup(tag);
  log_.info("pack_catalog loaded distinct_chunks=" + std::to_string(catalog.distinctChunkCount()));
  collectStems(*backend_, catalog.packsPrefix(), {".pack", ".idx"}, takenIds_);
  collectStems(*backend_, manifestsPrefixFor(userId_, set_.id()), {".json"}, takenIds_);
  chooseRunId(runStartMs_);
  packWriter_ = PackWriterIsolate::spawn(packWriterOptions(catalog.packKeyFor(runId_)));

  const auto count = static_cast<std::int64_t>(files.size());
  OrderedJson entries = OrderedJson::array();
  std::int64_t bytesDone = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const ProducedFile& file = files[static_cast<std::size_t>(i)];
    token_.throwIfCancelled();
    report("uploading", file.relativePath, i, count, bytesDone, total, uploaded_);
    log_.phase("file", {{"relative_path", file.relativePath}, {"index", i + 1}, {"of", count}, {"size_bytes", file.sizeBytes}});
    try {
      const StreamingBackupResult r = streamFile(file, i, count, bytesDone, uploaded_, total, catalog, keyCopy);
      entries.push_back(OrderedJson{{"relative_path", file.relativePath},
                                    {"size_bytes", file.sizeBytes},
                                    {"chunk_hashes", r.chunkHashes},
                                    {"chunk_count", r.chunkCount}});
      log_.info("file_done path=" + file.relativePath + " chunks=" + std::to_string(r.chunkCount) +
                " new=" + std::to_string(r.newChunkCount) + " deduped=" + std::to_string(r.dedupedChunkCount) +
                " uploaded_bytes=" + std::to_string(r.uploadedBytes));
      reports_.push_back(FileReport{file.relativePath, file.sizeBytes, IsoTime::localNow(),
                                    r.chunkHashes.empty() ? std::nullopt : std::optional<std::string>(r.chunkHashes[0]),
                                    r.newChunkCount > 0 ? FileStatus::modified : FileStatus::unchanged});
      bytesDone += file.sizeBytes;
      uploaded_ += r.uploadedBytes;
    } catch (const std::exception& e) {
      log_.error("file failed: " + file.relativePath + ": " + e.what());
      reports_.push_back(FileReport{file.relativePath, file.sizeBytes, IsoTime::localNow(), std::nullopt, FileStatus::failed});
    }
  }

  // What reached the destination: the pack and its index (the chunks'
  // stored bytes are inside the pack, so they are not counted twice).
  const std::int64_t bytesUploaded = storePack(catalog, tag);
  storeLock_->verifyHeld();
  const std::string manifestKey = writeManifest(entries, versionId, dataKey);
  storeLock_->release();
  log_.phase("done", {{"files_processed", count}, {"bytes_uploaded", bytesUploaded}});
  report("complete", "", count, count, bytesDone, total, bytesUploaded);

  const bool failed = std::any_of(reports_.begin(), reports_.end(),
                                  [](const FileReport& r) { return r.status == FileStatus::failed; });
  return RunnerResult{.success = !failed,
                      .filesProcessed = count,
                      .bytesUploaded = bytesUploaded,
                      .manifestKey = manifestKey,
                      .startedAt = IsoTime::local(startWall_),
                      .completedAt = IsoTime::localNow(),
                      .files = std::move(reports_),
                      .errorMessage = std::nullopt,
                      .logPath = log_.path()};
}

bool ImageBackupRun::wbadminAvailable() {
  try {
    if (hostFs_.exists(windows_tools::kWbadmin)) return true;
    ProcessRequest request;
    request.program = windows_tools::kWhere;
    request.args = {"wbadmin"};
    const auto t0 = SteadyClock::now();
    const ProcessResult r = runner_.run(request);
    log_.cmd(windows_tools::kWhere, request.args,
             {.exitCode = r.started() ? std::optional<std::int64_t>(r.exitCode) : std::nullopt,
              .durationMs = millisecondsSince(t0),
              .stdoutSnippet = r.out,
              .stderrText = r.startError.value_or(r.err)});
    return r.succeeded();
  } catch (const std::exception& e) {
    log_.error(std::string("wbadmin availability check threw: ") + e.what());
    return false;
  }
}

bool ImageBackupRun::elevated() {
  if (options_.isElevated) return options_.isElevated();
  // The administrator test of the Hyper-V detection (PowerShell's role test
  // of the current identity); its diagnostics go to standard output.
  return HypervDetectionService(runner_, std::cout).isElevated();
}

std::optional<std::string> ImageBackupRun::pickStaging(std::string& refusal) {
  const std::vector<BmrVolume> volumes = BmrDetectionService::enumerateStagingVolumes(runner_);
  std::vector<StagingCandidate> candidates;
  std::vector<std::string> excluded = kind_.excludedDrives ? kind_.excludedDrives() : std::vector<std::string>{};
  excluded.push_back(wsbSystemDrive());
  std::vector<std::pair<std::string, std::int64_t>> used;
  for (const BmrVolume& v : volumes) {
    if (v.isCritical) excluded.push_back(v.drive);
    used.emplace_back(normalizeDrive(v.drive), std::max<std::int64_t>(0, v.sizeBytes - v.freeBytes));
    const std::string d = normalizeDrive(v.drive);
    bool rootExists = false, holdsTree = false;
    try {
      rootExists = !d.empty() && hostFs_.exists(d + "\\");
      holdsTree = rootExists && hostFs_.exists(d + "\\WindowsImageBackup");
    } catch (const std::exception& e) {
      log_.error("staging_drive_candidate " + v.drive + " could not be tested: " + e.what());
    }
    candidates.push_back(StagingCandidate{.drive = v.drive,
                                          .fixed = v.driveType == std::optional<std::string>("Fixed"),
                                          .freeBytes = v.freeBytes,
                                          .rootExists = rootExists,
                                          .holdsImageTree = holdsTree});
  }
  const std::int64_t required = kind_.requiredBytes ? kind_.requiredBytes(used) : 0;
  const StagingPick pick = pickStagingDrive(candidates, excluded, required);
  for (const std::string& line : pick.passedOver) log_.info("staging_drive_candidate " + line);
  if (pick.drive) return pick.drive;
  log_.error("precheck failed: no valid staging volume (" + joined(pick.passedOver, "; ") + ")");
  const bool allTaken = std::all_of(pick.passedOver.begin(), pick.passedOver.end(), [](const std::string& l) {
    return l.ends_with(" is critical or part of the backup");
  });
  if (allTaken && kind_.imagesVolumes) {
    refusal = kAllVolumesIncludedMessage;
  } else {
    refusal = "No volume can hold this backup's staging copy" +
              (pick.passedOver.empty() ? std::string() : " (" + joined(pick.passedOver, "; ") + ")") +
              ". Attach a fixed drive that is not part of the backup, with at least " + std::to_string(required) +
              " bytes free and no WindowsImageBackup folder at its root, and re-run.";
  }
  return std::nullopt;
}

std::string ImageBackupRun::runWbadmin(const std::string& drive) {
  if (kind_.beforeWbadmin) kind_.beforeWbadmin(log_);
  ProcessRequest request;
  request.program = windows_tools::kWbadmin;
  request.args = {"start", kind_.wbadminVerb, "-backupTarget:" + drive};
  request.args.insert(request.args.end(), kind_.wbadminArgs.begin(), kind_.wbadminArgs.end());
  // wbadmin writes <drive>\WindowsImageBackup, which did not exist before: it
  // is this run's from here on, wherever wbadmin stops.
  rootTree_ = hostFs_.map(drive + "\\WindowsImageBackup");
  const auto t0 = SteadyClock::now();
  ProcessResult r;
  try {
    r = runner_.run(request);
  } catch (const std::exception& e) {
    r = ProcessResult::notStarted(e.what());
  }
  if (!r.started()) {
    log_.cmd(windows_tools::kWbadmin, request.args, {.durationMs = millisecondsSince(t0), .stderrText = *r.startError});
    log_.error("wbadmin threw: " + *r.startError);
    adoptTree(drive);
    throw StateError(*r.startError);
  }
  log_.cmd(windows_tools::kWbadmin, request.args,
           {.exitCode = r.exitCode, .durationMs = millisecondsSince(t0), .stdoutSnippet = r.out, .stderrText = r.err});
  adoptTree(drive);
  if (r.exitCode != 0 || r.timedOut) {
    throw StateError("wbadmin " + std::string(kind_.wbadminVerb == "backup" ? "start backup" : kind_.wbadminVerb) +
                     " exit=" + std::to_string(r.exitCode) + ": " + (r.err.empty() ? r.out : r.err));
  }
  std::optional<std::string> id = extractVersionId(r.out);
  if (!id) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path tree = staging_->path() / "WindowsImageBackup";
    for (auto it = fs::directory_iterator(tree, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The computer's folder, its name matched without regard to case as Windows does.
      std::string a = it->path().filename().string(), b = computer_;
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
      if (a != b) continue;
      std::error_code ec2;
      for (auto sub = fs::directory_iterator(it->path(), ec2); !ec2 && sub != fs::directory_iterator(); sub.increment(ec2)) {
        if (sub->is_directory() && !sub->is_symlink()) names.push_back(sub->path().filename().string());
      }
    }
    id = versionIdFromBackupFolders(names);
  }
  if (!id) {
    throw StateError("wbadmin completed but no version identifier could be parsed from its output or the produced "
                     "WindowsImageBackup tree. " + kind_.noVersionHint + " See log: " + log_.path());
  }
  log_.info("wbadmin_version_id=" + *id);
  return *id;
}

void ImageBackupRun::adoptTree(const std::string& drive) {
  if (!rootTree_ || !entryExists(*rootTree_)) {
    rootTree_.reset();
    return;
  }
  std::error_code ec;
  fs::rename(*rootTree_, staging_->path() / "WindowsImageBackup", ec);
  if (ec) {
    log_.error("could not move " + drive + "\\WindowsImageBackup into the staging folder: " + ec.message());
    throw StateError("could not move " + drive + "\\WindowsImageBackup into " + staging_->displayPath() + ": " +
                     ec.message());
  }
  rootTree_.reset();
}

std::vector<ProducedFile> ImageBackupRun::enumerateTree() {
  const fs::path tree = staging_->path() / "WindowsImageBackup";
  const std::string display = staging_->displayPath() + "\\WindowsImageBackup";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(tree, ec))) {
    throw StateError("wbadmin reported success but " + display + " does not exist — backup tree was not produced.");
  }
  std::vector<ProducedFile> files;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (!fs::is_regular_file(st)) continue;
    std::error_code sizeEc;
    const std::uintmax_t size = fs::file_size(it->path(), sizeEc);
    if (sizeEc) {
      log_.error("failed to stat " + it->path().string() + ": " + sizeEc.message());
      continue;
    }
    files.push_back(ProducedFile{it->path().string(),
                                 "WindowsImageBackup/" + fs::relative(it->path(), tree).generic_string(),
                                 static_cast<std::int64_t>(size)});
  }
  if (ec) throw StateError("cannot list " + display + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const ProducedFile& a, const ProducedFile& b) { return a.relativePath < b.relativePath; });
  if (files.empty()) {
    throw StateError("wbadmin completed but no files were produced under " + display +
                     ". Review the diagnostic log and retry.");
  }
  for (const ProducedFile& f : files) {
    if (!isRestorableTreePath(f.relativePath)) {
      log_.error("unrestorable path in the produced tree: " + f.relativePath);
      throw StateError("wbadmin produced \"" + f.relativePath +
                       "\", a path no restore could rebuild; refusing to store a backup that cannot be restored.");
    }
  }
  return files;
}

StreamingBackupResult ImageBackupRun::streamFile(const ProducedFile& file, std::int64_t index, std::int64_t count,
                                                 std::int64_t bytesBefore, std::int64_t uploadedBefore,
                                                 std::int64_t total, ChunkResolver& catalog,
                                                 const std::optional<Bytes>& key) {
  StreamingWorkerRequest request;
  request.cancelSignal = token_;
  request.filePath = file.path;
  request.fileSize = file.sizeBytes;
  request.keyBytes = key;
  request.maxConcurrentUploads = streamConcurrency_;
  request.chunkExists = [this, &catalog](const std::string& id) {
    if (catalog.contains(id)) {
      log_.chunk(id, 0, true);
      return true;
    }
    // Asked one chunk at a time: a chunk appended earlier in this run is not
    // appended again.
    return !appended_.insert(id).second;
  };
  request.upload = [this](const std::string& id, Bytes stored) {
    const Bytes raw = hexToBytes(id);
    const auto size = static_cast<std::int64_t>(stored.size());
    packWriter_->appendFireAndForget(raw, std::move(stored), size);
  };
  request.progress = [&, this](std::int64_t processed, std::int64_t) {
    const std::int64_t done = bytesBefore + processed;
    const std::int64_t elapsed = millisecondsSince(start_);
    const std::int64_t rate = elapsed < 1 ? 0 : static_cast<std::int64_t>(std::llround(static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed)));
    const std::int64_t remaining = rate < 1 ? 0 : (total - done) * 1000 / rate;
    report("uploading", file.relativePath, index, count, done, total, uploadedBefore, rate, remaining);
  };
  return processStreamIsolated(std::move(request));
}

PackWriterIsolateOptions ImageBackupRun::packWriterOptions(const std::string& packKey) {
  PackWriterIsolateOptions options = options_.packWriter;
  if (!options.writer.packFile.empty()) return options;
  // The pack is built as one file where the destination can take it without
  // a copy, else in the spool folder; the writer removes it unless stored.
  if (std::optional<fs::path> staged = backend_->stagingPathFor(packKey)) {
    options.writer.packFile = *staged;
    return options;
  }
  const fs::path folder =
      options.writer.spoolFolder.empty() ? fs::temp_directory_path() : fs::path(options.writer.spoolFolder);
  removeStaleFiles(
      folder, [](const std::string& name) { return name.starts_with("corvane-pack-") && name.ends_with(".spool"); },
      std::chrono::hours(24));
  options.writer.packFile = folder / ("corvane-pack-" + std::to_string(runStartMs_) + "-" + std::to_string(::getpid()) +
                                      "-" + std::to_string(spoolSerial()) + ".spool");
  return options;
}

std::int64_t ImageBackupRun::storePack(ChunkResolver& catalog, const PackKeyTag& tag) {
  const PackWriterIsolateStats stats = packWriter_->getStats();
  if (stats.appendErrors > 0) {
    throw StateError("PackWriterIsolate reported " + std::to_string(stats.appendErrors) +
                     " append errors — refusing to write manifest pointing at incomplete pack");
  }
  if (stats.chunkCount == 0) {
    log_.info("pack_skip reason=all_chunks_deduped key=" + catalog.packKeyFor(runId_));
    return 0;
  }
  const Bytes idx = packWriter_->getIdxBytes();
  std::optional<PackFileInfo> file;
  if (packWriter_->hasPackFile()) file = packWriter_->finishPackFile();
  // The pack, then its index, are created under names no other object has:
  // a taken name moves the run to the next free number.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 1000) throw StateError("No free pack name found after 1000 attempts from " + std::to_string(runStartMs_));
    const std::string packKey = catalog.packKeyFor(runId_);
    const std::string idxKey = catalog.idxKeyFor(runId_);
    log_.info("pack_finalize key=" + packKey + " chunks=" + std::to_string(stats.chunkCount) +
              " pack_bytes=" + std::to_string(stats.totalPackSize) + " idx_bytes=" + std::to_string(idx.size()));
    auto t0 = SteadyClock::now();
    CreateOutcome packStored = CreateOutcome::failed;
    if (file) {
      packStored = backend_->createFile(packKey, file->path, static_cast<std::uint64_t>(file->size));
    } else {
      std::unique_ptr<PackStreamSource> pack = packWriter_->streamPack();
      packStored = backend_->createStream(packKey, *pack);
    }
    log_.backend(file ? "createFile" : "createStream", packKey, millisecondsSince(t0),
                 {.sizeBytes = stats.totalPackSize,
                  .error = packStored == CreateOutcome::created
                               ? std::nullopt
                               : std::optional<std::string>(packStored == CreateOutcome::taken ? "name taken"
                                                                                              : "returned false")});
    if (packStored == CreateOutcome::taken) {
      takenIds_.insert(runId_);
      chooseRunId(runId_ + 1);
      continue;
    }
    if (packStored != CreateOutcome::created) throw StateError("Failed to upload pack at " + packKey);
    t0 = SteadyClock::now();
    const CreateOutcome idxStored = backend_->create(idxKey, idx);
    log_.backend("put", idxKey, millisecondsSince(t0),
                 {.sizeBytes = static_cast<std::int64_t>(idx.size()),
                  .error = idxStored == CreateOutcome::created ? std::nullopt
                                                               : std::optional<std::string>("returned false")});
    if (idxStored == CreateOutcome::taken) {
      // An index without its pack took the name: this pack is indexed by
      // nothing, so it goes rather than pair with a foreign index.
      backend_->remove(packKey);
      throw StateError("Failed to upload idx at " + idxKey + " — another index holds that name");
    }
    if (idxStored != CreateOutcome::created) throw StateError("Failed to upload idx at " + idxKey);
    // The marker only lets later runs deduplicate against this pack.
    try {
      if (!catalog.writeKeyMarker(runId_, tag)) log_.error("key marker not stored for " + packKey);
    } catch (const std::exception& e) {
      log_.error("key marker not stored for " + packKey + ": " + e.what());
    }
    return stats.totalPackSize + static_cast<std::int64_t>(idx.size());
  }
}

std::string ImageBackupRun::writeManifest(const OrderedJson& files, const std::string& versionId,
                                          const std::optional<SecretBytes>& dataKey) {
  OrderedJson m;
  m["version"] = 1;
  m["type"] = kind_.type;
  m["backup_set_id"] = set_.id();
  m["backup_set_name"] = set_.name();
  m["user_id"] = userId_;
  m["started_at"] = localIsoString(startWall_);
  m["completed_at"] = localIsoString(std::chrono::system_clock::now());
  m["destination_id"] = set_.destinationId();
  m["storage_prefix"] = "users/" + userId_ + "/sets/" + set_.id() + "/" + kind_.type + "/chunks";
  m["computer_name"] = computer_;
  if (kind_.keysBeforeFiles) {
    const OrderedJson keys = kind_.keysBeforeFiles(versionId, computer_);
    for (const auto& [k, v] : keys.items()) m[k] = v;
  }
  m["files"] = files;
  if (kind_.keysAfterFiles) {
    const OrderedJson keys = kind_.keysAfterFiles(versionId, computer_);
    for (const auto& [k, v] : keys.items()) m[k] = v;
  }
  std::optional<KdfParams> kdf;
  std::optional<Bytes> key, wrapped;
  if (dataKey) {
    kdf = keys_.kdfParams();
    if (!kdf) throw StateError("manifest encrypt requested without kdf_params");
    key = dataKey->copy();
    wrapped = keys_.masterKeyEnvelope();
  }
  std::string manifestKey = manifestKeyFor(userId_, set_.id(), runId_);
  log_.phase("manifest", {{"key", manifestKey},
                          {"files", static_cast<std::int64_t>(files.size())},
                          {"computer_name", computer_},
                          {"version_id", versionId}});
  Bytes bytes = encodeManifestIsolated(m, kdf, key, wrapped);
  if (key) secureZero(*key);
  const auto t0 = SteadyClock::now();
  bool stored = false;
  std::optional<std::string> thrown;
  // Created, never written over: a manifest of another run under this name
  // moves this one to the next free number (the pack keeps its own).
  for (int attempt = 0; attempt < 1000 && !stored && !thrown; ++attempt) {
    try {
      const CreateOutcome outcome = backend_->create(manifestKey, bytes);
      if (outcome == CreateOutcome::taken) {
        takenIds_.insert(runId_);
        chooseRunId(runId_ + 1);
        manifestKey = manifestKeyFor(userId_, set_.id(), runId_);
        continue;
      }
      stored = outcome == CreateOutcome::created;
      break;
    } catch (const std::exception& e) {
      log_.error(std::string("manifest backend.put threw: ") + e.what());
      thrown = e.what();
    }
  }
  log_.backend("put", manifestKey, millisecondsSince(t0),
               {.sizeBytes = static_cast<std::int64_t>(bytes.size()),
                .error = stored ? std::nullopt : std::optional<std::string>(thrown.value_or("returned false"))});
  if (!stored) {
    throw StateError("Failed to write manifest at " + manifestKey + ": " + thrown.value_or("backend.put returned false"));
  }
  return manifestKey;
}

void ImageBackupRun::cleanup() {
  report("cleanup", "removing staging directory");
  if (rootTree_ && entryExists(*rootTree_)) {
    std::error_code ec;
    fs::remove_all(*rootTree_, ec);
    if (ec) log_.error("failed to delete " + rootTree_->string() + ": " + ec.message());
  }
  if (staging_) {
    if (std::optional<std::string> error = staging_->remove()) {
      log_.error("failed to delete staging " + staging_->displayPath() + ": " + *error +
                 " — this directory may need manual cleanup");
    } else {
      log_.info("staging_cleanup deleted=" + staging_->displayPath());
    }
  }
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  if (storeLock_) storeLock_->release();
  log_.close();
}

}  // namespace

RunnerProgress ImageBackupProgress::toRunnerProgress() const {
  return RunnerProgress{.phase = phase,
                        .filesProcessed = fileIndex,
                        .totalFiles = fileCount,
                        .bytesProcessed = bytesDone,
                        .totalBytes = totalBytes,
                        .bytesUploaded = bytesUploaded,
                        .elapsedMs = elapsedMs,
                        .speed = transferRateBps,
                        .etaMs = estimatedRemainingMs,
                        .currentFile = message};
}

std::string wsbComputerName() {
  if (const char* c = std::getenv("COMPUTERNAME"); c && *c) return c;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "localhost";
}

std::string wsbSystemDrive() {
  std::string d;
  if (const char* s = std::getenv("SystemDrive")) d = s;
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.pop_back();
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.erase(d.begin());
  return d.empty() ? "C:" : d;
}

RunnerResult runImageBackup(const ImageBackupKind& kind, const BackupSet& set, const std::string& userId,
                            const std::shared_ptr<BackupBackend>& backend, int streamConcurrency,
                            const ImageBackupOptions& options, const CancellationToken& cancelToken,
                            const std::function<void(const ImageBackupProgress&)>& onProgress) {
  if (!backend) throw InvalidArgumentError("backend", "no destination backend given");
  ImageBackupRun run(kind, set, userId, backend, streamConcurrency, options, cancelToken, onProgress);
  return run.run();
}

}  // namespace corvane
