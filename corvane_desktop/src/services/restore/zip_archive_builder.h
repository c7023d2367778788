#pragma once
// ZipArchiveBuilder writes the zip archive of a restore without holding its
// contents in memory. Each entry's contents are compressed as soon as they
// are known (stage(), on any thread, so entries can be compressed side by
// side) into a file of their own in a staging folder beside the archive,
// with their CRC-32 and sizes; add() hands the staged entry to libzip, which
// copies the compressed bytes unchanged into a temporary archive when it is
// closed and renames that over the target. Memory stays bounded by one
// piece per staging call whatever the restore's size; disk holds the staged
// entries until close.
//
// Entries: names in UTF-8 with "/" separators, raw deflate at
// kZipDeflateLevel, the Unix mode add() is given (0644 unless the restore
// gives a narrower one), modification time the time of add().
// The level is low on purpose: a restore to a zip is limited by compression
// (zlib's default level ran at a few MB/s on a large tree), and level 1
// keeps most of the saving (an archive of a typical tree about 10% larger
// than at the default level). Content that does not compress costs deflate's
// stored-block framing only (a few bytes per 64 KiB). An archive closed
// without entries is written as an empty zip (libzip alone would write no
// file).
//
// stage() may be called from any number of threads at once; add() and
// close() from one. Raises FileSystemError / StateError on failure; the
// destructor discards an archive that was not closed and removes the staging
// folder in every case.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "services/restore/chunk_stream.h"

struct zip;

namespace corvane {

inline constexpr int kZipDeflateLevel = 1;

class ZipArchiveBuilder {
 public:
  // One entry's contents, compressed and staged, not yet in the archive.
  struct StagedEntry {
    std::filesystem::path path;  // raw deflate data
    std::int64_t size = 0;       // bytes before compression
    std::int64_t compressedSize = 0;
    std::uint32_t crc = 0;
  };

  // Creates the archive's parent folder with its parents when missing.
  explicit ZipArchiveBuilder(std::filesystem::path zipPath);
  ~ZipArchiveBuilder();
  ZipArchiveBuilder(const ZipArchiveBuilder&) = delete;
  ZipArchiveBuilder& operator=(const ZipArchiveBuilder&) = delete;

  // Compresses what `fill` writes to the sink it is given into a staged
  // entry; nothing when `fill` returns false. When `fill` returns false or
  // raises, the staged file is removed (and what `fill` raised passes on).
  // Thread-safe.
  std::optional<StagedEntry> stage(const std::function<bool(ByteSink&)>& fill);
  // Adds a staged entry (an entry of the same name is replaced) as a regular
  // file with the permission bits `mode` (only its 0777 bits are kept).
  void add(const std::string& entryName, const StagedEntry& entry, std::uint32_t mode = 0644);
  // stage() and add() of the bytes.
  void addFile(const std::string& entryName, ByteSpan data);
  // Writes the archive, creating or replacing the file at the path.
  void close();

  std::int64_t entryCount() const { return entries_; }

 private:
  void discard();

  std::filesystem::path zipPath_;
  std::filesystem::path stagingDir_;
  zip* archive_ = nullptr;
  std::int64_t entries_ = 0;
  std::atomic<std::int64_t> staged_{0};
};

}  // namespace corvane
