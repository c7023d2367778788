#pragma once
// ZipArchiveBuilder writes the zip archive of a restore without holding its
// contents in memory. libzip reads every entry's data only when the archive
// is closed, so each entry is staged to its own file in a staging folder
// beside the archive as soon as it is added, and handed to libzip by name;
// at close libzip streams the staged files, one at a time, into a temporary
// archive that it renames over the target. Memory stays bounded by one entry
// whatever the restore's size; disk holds the staged copies until close.
//
// Entries: names in UTF-8 with "/" separators, deflate, Unix mode 0644,
// modification time the time of the close. An archive closed without
// entries is written as an empty zip (libzip alone would write no file).
//
// One thread uses a builder. Raises FileSystemError / StateError on failure;
// the destructor discards an archive that was not closed and removes the
// staging folder in every case.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "services/restore/chunk_stream.h"

struct zip;

namespace corvane {

class ZipArchiveBuilder {
 public:
  // Creates the archive's parent folder with its parents when missing.
  explicit ZipArchiveBuilder(std::filesystem::path zipPath);
  ~ZipArchiveBuilder();
  ZipArchiveBuilder(const ZipArchiveBuilder&) = delete;
  ZipArchiveBuilder& operator=(const ZipArchiveBuilder&) = delete;

  // Stages the bytes and adds the entry (an entry of the same name is
  // replaced).
  void addFile(const std::string& entryName, ByteSpan data);
  // The same with contents that arrive in pieces: `fill` writes them to the
  // sink it is given (the staged file). The entry is added only when `fill`
  // returns true; when it returns false or raises, the staged copy is
  // removed (and what `fill` raised passes on). Returns what `fill` returned.
  bool addFileStreamed(const std::string& entryName, const std::function<bool(ByteSink&)>& fill);
  // Writes the archive, creating or replacing the file at the path.
  void close();

  std::int64_t entryCount() const { return entries_; }

 private:
  void discard();
  void addStaged(const std::string& entryName, const std::filesystem::path& staged);

  std::filesystem::path zipPath_;
  std::filesystem::path stagingDir_;
  zip* archive_ = nullptr;
  std::int64_t entries_ = 0;
  std::int64_t staged_ = 0;
};

}  // namespace corvane
