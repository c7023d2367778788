#include "services/hyperv_restore/hyperv_chain_reassembler.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "compression/gzip_compressor.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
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

  // Appends `bytes`. Whole file-system blocks of zeros are skipped: the file
  // is new, so they read back as zeros (syncAndClose() sets the final
  // length). Every kFlushStep bytes the written range is handed to the
  // disk, so the final sync has little left to do.
  void write(ByteSpan bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Split on the file's block grid so a skipped run is whole blocks.
      const std::size_t toGrid = kBlock - static_cast<std::size_t>(offset_ % kBlock);
      const std::size_t len = std::min(toGrid, bytes.size() - at);
      const ByteSpan piece = bytes.subspan(at, len);
      if (len == kBlock && allZero(piece)) {
        flushPending();
      } else {
        if (!pending_ || piece.data() != pendingEnd_) {
          flushPending();
          pending_ = piece.data();
          pendingAt_ = offset_;
        }
        pendingEnd_ = piece.data() + len;
      }
      offset_ += static_cast<std::int64_t>(len);
      at += len;
    }
    flushPending();
    if (offset_ - syncedTo_ >= kFlushStep) startWriteback();
  }
  // Sets the length (a trailing zero run was not written), syncs and closes.
  void syncAndClose() {
    if (::ftruncate(fd_, offset_) != 0) throw FileSystemError("ftruncate", path_.string(), errno);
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
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::int64_t kFlushStep = 16 << 20;

  static bool allZero(ByteSpan b) {
    // Data blocks usually differ from zero in their first word.
    std::uint64_t first = 0;
    std::memcpy(&first, b.data(), sizeof first);
    return first == 0 && b[b.size() - 1] == 0 && std::memcmp(b.data(), b.data() + 8, b.size() - 8) == 0;
  }

  // Writes the run of contiguous data gathered since the last skipped block.
  void flushPending() {
    if (!pending_) return;
    std::size_t size = static_cast<std::size_t>(pendingEnd_ - pending_);
    const std::uint8_t* p = pending_;
    std::int64_t at = pendingAt_;
    pending_ = pendingEnd_ = nullptr;
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, p, size, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileSystemError("write", path_.string(), errno);
      }
      p += n;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Starts writing back [syncedTo_, offset_). Only a hint: the final
  // fsync is what makes the data durable. (Waiting for the step before as
  // well, to bound the dirty pages, measured slower; the kernel's own dirty
  // limits already throttle a writer that outruns the disk.)
  void startWriteback() {
    ::sync_file_range(fd_, syncedTo_, offset_ - syncedTo_, SYNC_FILE_RANGE_WRITE);
    syncedTo_ = offset_;
  }

  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::int64_t offset_ = 0;     // bytes appended so far
  std::int64_t pendingAt_ = 0;  // file offset of pending_
  const std::uint8_t* pending_ = nullptr;
  const std::uint8_t* pendingEnd_ = nullptr;
  std::int64_t syncedTo_ = 0;   // writeback started below this offset
};

// One opened chunk: the stored bytes themselves when they are the chunk (no
// copy), else its decoded bytes.
struct OpenedChunk {
  std::optional<ChunkBytes> stored;
  Bytes decoded;
  ByteSpan bytes() const { return stored ? stored->bytes() : ByteSpan(decoded); }
};

// Opens the chunks of one file ahead of the writer on a few threads, at most
// kWindow chunks beyond the one the writer waits for (memory stays a few
// chunks, whatever the file's size). take() hands them out in order and
// raises what opening that chunk raised. The destructor stops the workers
// and waits for the chunks in flight.
class ChunkWindow {
 public:
  static constexpr std::size_t kWindow = 32;

  ChunkWindow(std::size_t count, std::function<OpenedChunk(std::size_t)> open) : count_(count), open_(std::move(open)) {
    const std::size_t threads = std::min<std::size_t>({6, std::max(1u, std::thread::hardware_concurrency()), count});
    for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~ChunkWindow() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  ChunkWindow(const ChunkWindow&) = delete;
  ChunkWindow& operator=(const ChunkWindow&) = delete;

  OpenedChunk take(std::size_t index) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.count(index) > 0; });
    auto node = done_.extract(index);
    taken_ = index + 1;
    lock.unlock();
    cv_.notify_all();
    if (node.mapped().error) std::rethrow_exception(node.mapped().error);
    return std::move(node.mapped().chunk);
  }

  // Takes back a written chunk; a worker frees it (returning a chunk's
  // pages to the system is slow enough to hold the writer up).
  void giveBack(OpenedChunk chunk) {
    {
      std::lock_guard lock(mu_);
      spent_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }

 private:
  struct Opened {
    OpenedChunk chunk;
    std::exception_ptr error;
  };

  void work() {
    for (;;) {
      std::size_t index = 0;
      std::vector<OpenedChunk> spent;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !spent_.empty() || (next_ < count_ && next_ < taken_ + kWindow); });
        spent.swap(spent_);
        if (stop_) return;
        if (!(next_ < count_ && next_ < taken_ + kWindow)) continue;  // only chunks to free
        index = next_++;
      }
      spent.clear();
      Opened opened;
      try {
        opened.chunk = open_(index);
      } catch (...) {
        opened.error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        done_.emplace(index, std::move(opened));
      }
      cv_.notify_all();
    }
  }

  const std::size_t count_;
  std::function<OpenedChunk(std::size_t)> open_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::size_t, Opened> done_;
  std::vector<OpenedChunk> spent_;  // written, waiting to be freed
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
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

  // Fetch, decryption, inflation and the hash check of the chunks ahead run
  // on a few threads; the chunks are appended strictly in order.
  std::mutex encryptorMutex;  // an encryptor serves one thread at a time
  auto mismatch = [](const std::string& id, const std::string& computed) {
    return StateError("Chunk hash mismatch for " + id + ": expected=" + id + " computed=" + computed);
  };
  auto open = [&](std::size_t index) -> OpenedChunk {
    std::string id = chunkIds[index];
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
    // A chunk is gunzipped when that gives its id; a chunk whose own content
    // is a gzip stream was stored as it is and matches unchanged.
    if (!pool && !encryptor) {
      std::optional<Bytes> inflated = gunzipBounded(stored->bytes(), kMaxStoredChunkSize);
      std::string computed;
      if (inflated) {
        computed = hashChunk(*inflated);
        if (computed == id) return OpenedChunk{std::nullopt, std::move(*inflated)};
      }
      const std::string raw = hashChunk(stored->bytes());
      if (raw == id) return OpenedChunk{std::move(stored), {}};
      throw mismatch(id, inflated ? computed : raw);
    }
    Bytes plain;
    if (pool) {
      plain = pool->decrypt(stored->copy()).get();
    } else {
      std::lock_guard lock(encryptorMutex);
      plain = encryptor->decrypt(stored->bytes());
    }
    try {
      return OpenedChunk{std::nullopt, decodePlainStoredChunk(std::move(plain), id)};
    } catch (const IntegrityError& e) {
      const std::string& m = e.message();
      const std::size_t at = m.rfind("got ");
      throw mismatch(id, at == std::string::npos ? m : m.substr(at + 4));
    }
  };

  PartialFile file(partialPathFor(output));
  std::int64_t written = 0;
  {
    ChunkWindow window(chunkIds.size(), open);
    for (std::size_t i = 0; i < chunkIds.size(); ++i) {
      if (cancelToken && cancelToken->isCancelled()) throw BackupCancelledException("Backup cancelled by user");
      OpenedChunk chunk = window.take(i);
      const ByteSpan bytes = chunk.bytes();
      file.write(bytes);
      written += static_cast<std::int64_t>(bytes.size());
      if (onChunk) onChunk(static_cast<std::int64_t>(bytes.size()));
      window.giveBack(std::move(chunk));
    }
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
