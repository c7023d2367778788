#include "services/hyperv_restore/hyperv_chain_reassembler.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/errors.h"
#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/restore/restore_decrypt_worker_pool.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor and removes the partial file unless released.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw FileSystemError("open", path_.string(), errno);
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("write", path_.string(), errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void syncAndClose() {
    if (::fsync(fd_) != 0) throw FileSystemError("fsync", path_.string(), errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileSystemError("close", path_.string(), errno);
  }
  // Gives the file its final name; refuses an existing one unless `replace`.
  void publish(const fs::path& finalPath, bool replace) {
    if (replace) {
      if (::rename(path_.c_str(), finalPath.c_str()) != 0) throw FileSystemError("rename", finalPath.string(), errno);
    } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) throw StateError(existsMessage(finalPath));
      if (errno != EINVAL && errno != ENOSYS) throw FileSystemError("rename", finalPath.string(), errno);
      // A file system without the no-replace rename: a hard link fails on
      // an existing name just the same.
      if (::link(path_.c_str(), finalPath.c_str()) != 0) {
        if (errno == EEXIST) throw StateError(existsMessage(finalPath));
        throw FileSystemError("link", finalPath.string(), errno);
      }
      ::unlink(path_.c_str());
    }
    kept_ = true;
    const int dir = ::open(finalPath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  static std::string existsMessage(const fs::path& p) {
    return p.string() + " already exists — refusing to overwrite it. Choose an empty folder or allow replacing "
                        "existing files.";
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

bool occupied(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

const Json* findDisk(const ManifestInfo& manifest, const std::string& vmName, const std::string& fileName) {
  const Json& m = manifest.manifest;
  if (!m.is_object()) return nullptr;
  auto vms = m.find("vms");
  if (vms == m.end() || !vms->is_array()) return nullptr;
  for (const Json& vm : *vms) {
    if (!vm.is_object() || vm.value("name", Json()) != Json(vmName)) continue;
    auto disks = vm.find("disks");
    if (disks == vm.end() || !disks->is_array()) continue;
    for (const Json& disk : *disks) {
      if (disk.is_object() && disk.value("file_name", Json()) == Json(fileName)) return &disk;
    }
  }
  return nullptr;
}

fs::path partialPathFor(const fs::path& outputPath) {
  fs::path p = outputPath;
  p += ".partial";
  return p;
}

std::int64_t reassembleSingle(AesGcmEncryptor* encryptor, const std::vector<std::string>& chunkIds, RunLogger& log,
                              const std::function<void(std::int64_t)>& onChunk, const ReassembleTarget& target,
                              ChunkResolver& resolver, const std::optional<CancellationToken>& cancelToken,
                              RestoreDecryptWorkerPool* pool) {
  const fs::path& output = target.outputPath;
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) throw FileSystemError("mkdir", output.parent_path().string(), ec.value());
  if (!target.replaceExisting && occupied(output)) throw StateError(PartialFile::existsMessage(output));
  if (target.replaceExisting && fs::is_directory(fs::symlink_status(output))) {
    throw StateError(output.string() + " is a folder — refusing to replace it with a disk file.");
  }

  PartialFile file(partialPathFor(output));
  std::int64_t written = 0;
  for (const std::string& rawId : chunkIds) {
    if (cancelToken && cancelToken->isCancelled()) throw BackupCancelledException("Backup cancelled by user");
    std::string id = rawId;
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<ChunkBytes> stored;
    try {
      stored = resolver.fetchChunkRanged(id);
    } catch (const std::exception& e) {
      log.backend("get_range", id, millisecondsSince(t0), {.error = std::string(e.what())});
      log.error("chunk fetch threw " + id + ": " + e.what());
      throw;
    }
    if (!stored) {
      log.backend("get_range", id, millisecondsSince(t0), {.error = std::string("not found")});
      throw StateError("Missing chunk in pack catalog: " + id + resolver.unavailableDetail(id));
    }
    log.backend("get_range", id, millisecondsSince(t0), {.sizeBytes = static_cast<std::int64_t>(stored->size())});
    Bytes plain;
    if (pool) {
      plain = pool->decrypt(stored->copy()).get();
    } else if (encryptor) {
      plain = encryptor->decrypt(stored->bytes());
    } else {
      plain = stored->copy();
    }
    // A chunk is gunzipped when that gives its id; a chunk whose own content
    // is a gzip stream was stored as it is and matches unchanged.
    Bytes chunk;
    try {
      chunk = decodePlainStoredChunk(std::move(plain), id);
    } catch (const IntegrityError& e) {
      const std::string& m = e.message();
      const std::size_t at = m.rfind("got ");
      throw StateError("Chunk hash mismatch for " + id + ": expected=" + id +
                       " computed=" + (at == std::string::npos ? m : m.substr(at + 4)));
    }
    file.write(chunk);
    written += static_cast<std::int64_t>(chunk.size());
    if (onChunk) onChunk(static_cast<std::int64_t>(chunk.size()));
  }
  if (target.expectedBytes && written != *target.expectedBytes) {
    throw StateError("Reassembled " + output.filename().string() + " is " + std::to_string(written) +
                     " bytes; the restore point recorded " + std::to_string(*target.expectedBytes));
  }
  file.syncAndClose();
  file.publish(output, target.replaceExisting);
  return written;
}

}  // namespace corvane
