#pragma once
// The index of the newest file manifest of a set on one destination: the
// files of the previous run by relative path, which decides each file's
// status (new, modified, unchanged) and which files were deleted since.
//
// The newest manifest is the last ".json" key under the set's manifests
// prefix in text order (the names are equal-length epoch milliseconds). An
// encrypted manifest is read through its envelope with the run's encryptor.
// Every failure (listing, reading, decrypting, parsing) is logged as "load
// previous manifest failed: <error>" and gives an empty index, so every file
// is then new and none is deleted.
//
// Besides the index, the load says whether the newest manifest is encrypted,
// whether it could be read or not: a run that holds no data key must not
// write a plaintext backup on top of an encrypted one.
//
// The manifest is read as a stream of JSON events straight into the index,
// never as a document tree (the file backup's own compact form is cut at its
// seams and read on several threads instead). Besides the index, a load
// holds the stored bytes once: an encrypted body is decoded and decrypted
// over those bytes, and read only once its tag has verified.
//
// Blocking; runs on the caller's thread (the runner's: beside the folder
// scan, its log lines kept until the scan is over).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "runtime/run_log.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PreviousFile {
  // Views the index's own copy of the path while in an index; added to one,
  // it may view any text that lives until add() returns.
  std::string_view relativePath;
  // The chunk id; absent when the manifest's text is not 64 lower-case hex
  // digits (such a file is then modified, whatever its content).
  std::optional<Sha256Digest> hash;
  std::int64_t size = 0;
  SystemTime modifiedAt{};
};

// Texts copied into blocks that never move: the views it hands out live as
// long as the arena (or the arena that adopted its blocks).
class TextArena {
 public:
  std::string_view copy(std::string_view text);
  // Takes over `other`'s blocks; the views into them stay valid.
  void adopt(TextArena&& other);

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;  // of the last block, which holds kBlockSize bytes
  std::size_t room_ = 0;  // free bytes left in the last block
};

// The previous run's files by relative path. Memory per file: the record
// (72 bytes), its path once, and two four-byte slots of the lookup table.
class PreviousManifestIndex {
 public:
  PreviousManifestIndex() = default;
  PreviousManifestIndex(PreviousManifestIndex&&) noexcept = default;
  PreviousManifestIndex& operator=(PreviousManifestIndex&&) noexcept = default;
  PreviousManifestIndex(const PreviousManifestIndex&) = delete;
  PreviousManifestIndex& operator=(const PreviousManifestIndex&) = delete;

  // A later entry with the same relative path replaces the earlier one in
  // its place. The path is copied.
  void add(PreviousFile file);
  // Files whose paths view `texts` (which the index takes over), added in
  // order as add() adds them, without copying their paths.
  void addAll(std::vector<PreviousFile>&& files, TextArena&& texts);
  // Room for `count` files in all, added without rehashing on the way.
  void reserve(std::size_t count);
  const PreviousFile* find(std::string_view relativePath) const;
  // The position of a found file in files().
  std::size_t positionOf(const PreviousFile* file) const { return static_cast<std::size_t>(file - files_.data()); }
  // In the manifest's order.
  const std::vector<PreviousFile>& files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  void place(PreviousFile&& file);
  void growTable(std::size_t count);

  TextArena texts_;
  std::vector<PreviousFile> files_;  // addresses stable once filled: find() hands them out
  // Open addressing by path: 0 is a free slot, else a position in files_ plus one.
  std::vector<std::uint32_t> slots_;
};

struct PreviousManifest {
  PreviousManifestIndex index;
  std::optional<std::string> key;  // the newest manifest's key, when there is one
  bool encrypted = false;          // it carries encryption fields or an encrypted body
};

// "users/<userId>/sets/<setId>/manifests/".
std::string manifestsPrefixFor(const std::string& userId, const std::string& setId);

// The run log lines of a load, kept so that a load that runs beside the
// folder scan writes them after the scan's own lines, as a load after the
// scan would. Filled by one thread, written by one thread afterwards.
class PreviousManifestLog {
 public:
  void backend(std::string operation, std::string key, std::int64_t durationMs, RunLogBackendDetails details = {});
  void error(std::string message);
  void writeTo(RunLogger& log) const;

 private:
  struct Line {
    bool isError = false;
    std::string operationOrMessage;
    std::string key;
    std::int64_t durationMs = 0;
    RunLogBackendDetails details;
  };
  std::vector<Line> lines_;
};

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, PreviousManifestLog& log);
// The same, its lines written to `log` as soon as the load ends.
PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, RunLogger& log);

}  // namespace corvane
