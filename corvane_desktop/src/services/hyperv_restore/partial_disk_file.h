#pragma once
// PartialDiskFile: a restored disk file while it is being written, under
// "<name>.partial", appended chunk by chunk; and the zero runs of a chunk,
// found where the chunk is opened so the writer need not scan it.
//
// A whole file-system block of zeros is not written: the file is new, so the
// block reads back as zeros and takes no room. The file's length is set
// when it is closed (a trailing zero run is never written). Writeback of
// the written range starts every 16 MiB, so the final sync has little left.
// Until publish() the file has only its partial name, and the destructor
// removes it, so a failure or a cancellation leaves nothing under the final
// name.
//
// One thread at a time; each append costs a write per run of data (zero
// blocks split a chunk's data) and, every 16 MiB, a writeback request.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace corvane {

// [begin, end) of a chunk: every byte zero.
struct ZeroRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const ZeroRun&) const = default;
};

// Replaces `runs` with every maximal run of zero bytes in `bytes` that is at
// least `minLength` long (minLength >= 16), in order. Probes one word every
// minLength - 8 bytes and reads a run only where a probe finds zeros, so
// data without long zero runs costs next to nothing.
void findZeroRuns(ByteSpan bytes, std::size_t minLength, std::vector<ZeroRun>& runs);

class PartialDiskFile {
 public:
  // The file system's block: the unit of what is left unwritten.
  static constexpr std::size_t kBlock = 4096;

  // Creates (or empties) `path`, not following a link. Raises FileSystemError.
  explicit PartialDiskFile(std::filesystem::path path);
  ~PartialDiskFile();
  PartialDiskFile(const PartialDiskFile&) = delete;
  PartialDiskFile& operator=(const PartialDiskFile&) = delete;

  // Appends `bytes`; `zeroRuns` are its runs of zeros (findZeroRuns with
  // minLength kBlock; runs shorter than a block, or none, are also right:
  // only the blocks they cover whole are skipped). Raises FileSystemError.
  void append(ByteSpan bytes, const std::vector<ZeroRun>& zeroRuns);
  // Sets the length, syncs the data and closes. Raises FileSystemError.
  void syncAndClose();
  // Gives the closed file its final name; refuses an existing one unless
  // `replace` (StateError existsMessage()). Syncs the folder.
  void publish(const std::filesystem::path& finalPath, bool replace);

  std::int64_t size() const { return offset_; }

  // "<path> already exists — refusing to overwrite it. ..."
  static std::string existsMessage(const std::filesystem::path& p);

 private:
  void writeAt(const std::uint8_t* data, std::size_t size, std::int64_t at);
  void startWriteback();

  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::int64_t offset_ = 0;    // bytes appended so far
  std::int64_t syncedTo_ = 0;  // writeback started below this offset
};

}  // namespace corvane
