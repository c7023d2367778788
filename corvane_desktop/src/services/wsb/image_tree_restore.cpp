/*
 * Turns a manifest into entries, judges each entry, picks the backend and rebuilds a file chunk by
 * chunk. treeEntriesOf reads leniently and leaves refusal to entryProblem; reassembleFile does not
 * call that check itself, so a caller has to run it before building an output path from an entry.
 * Within a rebuild, each chunk is read, opened, decoded and written before the next is requested,
 * and the file is synced before its length is returned.
 */
#include "services/wsb/image_tree_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/errors.h"
#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/restore/chunk_body_opener.h"
#include "services/restore/destination_backends.h"
#include "services/restore/judged_chunk_read.h"
#include "services/wsb/image_tree_paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Absent and non-numeric values give nothing, which callers can tell from 0. The value passes
// through a double, so a fraction is cut: 3.7 gives 3.
std::optional<std::int64_t> integerOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

// Closes the descriptor on every way out.
struct OutputFile {
  int fd = -1;
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, ByteSpan bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop resumes at `done`; one interrupted by
    // a signal is simply tried again.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("write", path.string(), errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::vector<TreeEntry> treeEntriesOf(const Json& manifest) {
  std::vector<TreeEntry> out;
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) return out;
  for (const Json& f : manifest["files"]) {
    TreeEntry e;
    if (f.is_object()) {
      if (f.contains("relative_path") && f["relative_path"].is_string()) e.relativePath = f["relative_path"];
      if (f.contains("chunk_hashes") && f["chunk_hashes"].is_array()) {
        for (const Json& h : f["chunk_hashes"]) {
          // An id that is not text is left out, which a stated count then reveals: chunk_count 3
          // with one such id leaves 2 ids and gives countMismatch.
          if (h.is_string()) e.chunkHashes.push_back(h.get<std::string>());
        }
      }
      e.chunkCount = integerOf(f, "chunk_count");
      e.sizeBytes = integerOf(f, "size_bytes");
    }
    // Even an item that is not an object is added. Its empty path makes entryProblem answer
    // unsafePath, so a malformed item is reported instead of vanishing from the list.
    out.push_back(std::move(e));
  }
  return out;
}

EntryProblem entryProblem(const TreeEntry& entry) {
  if (!isRestorableTreePath(entry.relativePath)) return EntryProblem::unsafePath;
  // A file stored with size 0 has no chunks: it restores empty.
  const bool knownEmpty = entry.sizeBytes == std::optional<std::int64_t>(0);
  if (entry.chunkHashes.empty() && !knownEmpty) return EntryProblem::noChunks;
  // Compared only when the manifest states a count; an entry without one passes on its ids alone.
  if (entry.chunkCount && *entry.chunkCount != static_cast<std::int64_t>(entry.chunkHashes.size())) {
    return EntryProblem::countMismatch;
  }
  return EntryProblem::none;
}

// Unlike the tree path rule, this accepts the empty text and refuses braces, parentheses and
// characters beyond ASCII.
bool isSafeStoragePrefix(const std::string& prefix) {
  if (prefix.find("..") != std::string::npos) return false;
  for (char c : prefix) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '/' || c == '.' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<BackupBackend> restoreBackendFor(const ManifestInfo& restorePoint, const ImageRestoreOptions& options) {
  // A backend given in the options wins, and the backup set is then not consulted.
  if (options.backend) return options.backend;
  const auto& destinations = restorePoint.backupSet.destinations();
  if (destinations.empty()) throw StateError("The backup set of this restore point has no destination.");
  std::size_t index = restorePoint.destinationIndex.value_or(0);
  // A recorded index past the end falls back to the first destination: index 2 with two
  // destinations reads destination 0.
  if (index >= destinations.size()) index = 0;
  return installedDestinationBackendFactory()(destinations[index]);
}

std::int64_t reassembleFile(const std::optional<CancellationToken>& token, ChunkBodyOpener& bodies,
                            const std::vector<std::string>& chunkIds, RunLogger& log,
                            const std::function<void(std::int64_t)>& onChunk, const fs::path& outputPath,
                            ChunkResolver& catalog) {
  std::error_code ec;
  // The outcome is not examined, since usually no file is there; the next call overwrites `ec`, so
  // the check below concerns the folders alone.
  fs::remove(outputPath, ec);
  fs::create_directories(outputPath.parent_path(), ec);
  if (ec) throw FileSystemError("mkdir", outputPath.parent_path().string(), ec.value());
  OutputFile out;
  // O_NOFOLLOW makes the open fail if the last component is a link, so the content cannot land in
  // a link's target. Mode 0600 keeps a newly created file to this user.
  out.fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out.fd < 0) throw FileSystemError("open", outputPath.string(), errno);
  std::int64_t written = 0;
  for (const std::string& rawId : chunkIds) {
    if (token) token->throwIfCancelled();
    std::string id = rawId;
    // One lower-case form serves the catalog lookup, the hash comparison and the log.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto t0 = std::chrono::steady_clock::now();
    // Judged as every restore judges a stored copy (judged_chunk_read.h): a
    // copy that fails its check on a read and on a fresh one is recorded as
    // damaged, so the next backup stores its content again.
    Bytes chunk;
    std::int64_t storedBytes = 0;
    try {
      readChunkJudged(catalog.backend(), catalog, bodies.dataKey(), id, [&](Bytes& stored) {
        // Taken before the bytes are moved away. The log gets this stored size, while `written`
        // and onChunk count the decoded bytes.
        storedBytes = static_cast<std::int64_t>(stored.size());
        chunk = decodePlainStoredChunk(bodies.open(std::move(stored)), id);
      });
    } catch (const std::exception& e) {
      log.backend("get_range", id, millisecondsSince(t0), {.error = std::string(e.what())});
      log.error("chunk " + id + " not read: " + e.what());
      throw;
    }
    log.backend("get_range", id, millisecondsSince(t0), {.sizeBytes = storedBytes});
    // Position in the file comes only from the order of the ids. If a later chunk throws, what was
    // written so far stays on disk.
    writeAll(out.fd, chunk, outputPath);
    written += static_cast<std::int64_t>(chunk.size());
    if (onChunk) onChunk(static_cast<std::int64_t>(chunk.size()));
  }
  // Forces the content to disk, so a late write error surfaces here and not after success was
  // returned.
  if (::fsync(out.fd) != 0) throw FileSystemError("fsync", outputPath.string(), errno);
  const int fd = out.fd;
  // Cleared before the close, so that when a failed close throws, the destructor does not close
  // the same number again, which could by then belong to another file.
  out.fd = -1;
  if (::close(fd) != 0) throw FileSystemError("close", outputPath.string(), errno);
  return written;
}

}  // namespace corvane
