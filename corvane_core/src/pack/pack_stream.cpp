/*
 * Hands out the pack as a run of pieces. fetch() picks the next one from the header, the memory
 * bodies or the spool and marks it pending. nextBlock() and read() take from current_ and fetch
 * only when nothing is pending, so both can be mixed on one stream.
 */
#include "pack/pack_stream.h"

#include <algorithm>
#include <cstring>

namespace corvane {

PackStream::PackStream(Bytes header, const std::vector<Bytes>* memoryBodies, const SpoolFile* spool,
                       std::uint64_t spoolBytes, std::size_t blockSize)
    : header_(std::move(header)),
      memoryBodies_(memoryBodies),
      spool_(spool),
      spoolBytes_(spoolBytes),
      blockSize_(std::max<std::size_t>(blockSize, 1)) {
  std::uint64_t total = header_.size() + spoolBytes_;
  for (const auto& body : *memoryBodies_) total += body.size();
  totalSize_ = static_cast<std::int64_t>(total);
}

bool PackStream::fetch() {
  if (!headerDone_) {
    headerDone_ = true;
    current_ = header_;
  } else if (nextBody_ < memoryBodies_->size()) {
    current_ = (*memoryBodies_)[nextBody_++];
  } else if (spoolPosition_ < spoolBytes_) {
    // blockSize_ is at least 1, so n is never 0 here and the position moves on; 10 spooled bytes
    // with block size 4 come as 4, 4 and 2.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_, spoolBytes_ - spoolPosition_));
    buffer_.resize(n);
    spool_->readAt(spoolPosition_, buffer_);
    // Advanced only after a good read, so a failed block is read again.
    spoolPosition_ += n;
    current_ = buffer_;
  } else {
    return false;
  }
  // Set for an empty piece too, which nextBlock() still returns.
  pending_ = true;
  return true;
}

std::optional<ByteSpan> PackStream::nextBlock() {
  if (!pending_ && !fetch()) return std::nullopt;
  ByteSpan piece = current_;
  current_ = {};
  pending_ = false;
  position_ += static_cast<std::int64_t>(piece.size());
  return piece;
}

std::size_t PackStream::read(std::uint8_t* out, std::size_t capacity) {
  std::size_t done = 0;
  while (done < capacity) {
    if (!pending_ && !fetch()) break;
    std::size_t take = std::min(capacity - done, current_.size());
    if (take > 0) std::memcpy(out + done, current_.data(), take);
    current_ = current_.subspan(take);
    done += take;
    // A piece used up exactly is closed here, so nextBlock() moves on instead of returning an
    // empty rest.
    if (current_.empty()) pending_ = false;
  }
  position_ += static_cast<std::int64_t>(done);
  return done;
}

}  // namespace corvane
