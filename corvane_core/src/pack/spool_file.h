#pragma once
// Where a PackWriter keeps the bodies that do not fit its memory budget: a
// scratch file written and read at explicit offsets. This is the writer's one
// seam to the file system, so tests can put a spool in its place that fails on
// cue.
//
// A spool file belongs to one writer and is used from that writer's thread;
// reads of a finished spool may come from any number of PackStreams of the
// same writer, one after the other or interleaved, since every call names its
// own offset. Each call costs one or a few system calls and copies the bytes
// once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "common/bytes.h"

namespace corvane {

class SpoolFile {
 public:
  virtual ~SpoolFile() = default;

  // Writes every byte of `data` at `offset`. Raises FileSystemError; after a
  // failure the bytes from `offset` on are unspecified, and the caller writes
  // them again (or never reads them).
  virtual void writeAt(std::uint64_t offset, ByteSpan data) = 0;
  // Writes the pieces back to back from `offset`, like one writeAt() of
  // their concatenation. Default: one writeAt() per piece; a file writes
  // them with as few system calls as it can.
  virtual void writeAt(std::uint64_t offset, std::span<const ByteSpan> pieces);

  // Fills `out` with the bytes at `offset`. Raises FileSystemError when the
  // read fails or the file ends before `out` is full.
  virtual void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;

  // Cuts the file to `size` bytes. Default: StateError (a spool that only
  // grows); the named pack file below can.
  virtual void truncate(std::uint64_t size);
  // Asks the system to start writing the range to disk without waiting, so
  // that a later fsync finds little left to do. Default: nothing.
  virtual void startWriteback(std::uint64_t offset, std::uint64_t length);
};

// Opens a new spool file in `folder` (raises FileSystemError when it cannot).
using SpoolFileOpener = std::function<std::unique_ptr<SpoolFile>(const std::filesystem::path& folder)>;

// A spool file in `folder`, created with a unique name and unlinked at once:
// its space is released when the returned object is destroyed, and a crashed
// process leaves nothing behind in the folder.
std::unique_ptr<SpoolFile> openTempSpoolFile(const std::filesystem::path& folder);

// A spool file under a name that others can open: the pack file that a
// writer fills in place (other threads write bodies into it by path, and a
// local destination takes the finished file by rename). Created new
// (FileSystemError when it exists or cannot be made); removed when the object
// is destroyed, unless it was renamed away by then.
class NamedSpoolFile : public SpoolFile {
 public:
  virtual const std::filesystem::path& path() const = 0;
};
std::unique_ptr<NamedSpoolFile> openNamedSpoolFile(const std::filesystem::path& path);

}  // namespace corvane
