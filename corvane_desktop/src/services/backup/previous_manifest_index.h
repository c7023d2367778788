#pragma once
// The previous run's files by relative path, as the newest manifest lists
// them: what decides each file's status (new, modified, unchanged) and which
// files were deleted since. Built by one thread, then read by any number.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/time_format.h"
#include "hashing/content_hasher.h"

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

}  // namespace corvane
