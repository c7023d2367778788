#pragma once
// PackStream: the bytes of one finished pack file, pulled by its consumer
// piece by piece. Pieces come in file order: the 16-byte header, then every
// body the writer kept in memory (one piece each, in append order, empty
// bodies included), then the spooled bodies read back from the spool file in
// blocks of at most the writer's block size. Concatenated, they are exactly
// totalSize() bytes.
//
// Made by PackWriter::streamPack; it reads the writer's bodies in place, so
// the writer must outlive it. One thread at a time; several streams of the
// same writer may exist. Memory: one block buffer; in-memory bodies are not
// copied by nextBlock().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "pack/spool_file.h"

namespace corvane {

class PackStream {
 public:
  PackStream(Bytes header, const std::vector<Bytes>* memoryBodies, const SpoolFile* spool,
             std::uint64_t spoolBytes, std::size_t blockSize);
  PackStream(PackStream&&) noexcept = default;
  PackStream& operator=(PackStream&&) noexcept = default;
  PackStream(const PackStream&) = delete;
  PackStream& operator=(const PackStream&) = delete;

  // The next piece, or nothing at the end. The span stays valid until the
  // next call on this stream. After read() stopped inside a piece, the rest of
  // that piece comes first. Raises FileSystemError when the spool cannot be
  // read; the same piece is then tried again on the next call.
  std::optional<ByteSpan> nextBlock();

  // Copies up to `capacity` bytes into `out` and returns how many; 0 only at
  // the end (or for capacity 0). Shaped for upload read callbacks.
  std::size_t read(std::uint8_t* out, std::size_t capacity);

  // The size of the whole pack file, known before the first byte is read.
  std::int64_t totalSize() const { return totalSize_; }
  // Bytes handed out so far by nextBlock() and read().
  std::int64_t position() const { return position_; }

 private:
  // Loads the next piece into current_; false at the end.
  bool fetch();

  Bytes header_;
  const std::vector<Bytes>* memoryBodies_;
  const SpoolFile* spool_;
  std::uint64_t spoolBytes_;
  std::size_t blockSize_;
  std::int64_t totalSize_;

  bool headerDone_ = false;
  std::size_t nextBody_ = 0;
  std::uint64_t spoolPosition_ = 0;
  Bytes buffer_;
  ByteSpan current_;
  bool pending_ = false;  // current_ holds a piece not yet fully handed out
  std::int64_t position_ = 0;
};

}  // namespace corvane
