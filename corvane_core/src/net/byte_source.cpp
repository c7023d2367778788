/*
 * Serves bytes held in memory as a pull stream, and drains a stream into one buffer while holding
 * it to its announced length.
 */
#include "net/byte_source.h"

#include <algorithm>
#include <cstring>

#include "common/errors.h"

namespace corvane {

std::size_t SpanSource::read(std::uint8_t* out, std::size_t max) {
  // At the end n is 0, which skips the copy and tells the caller to stop.
  std::size_t n = std::min(max, bytes_.size() - position_);
  if (n > 0) std::memcpy(out, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Bytes readAll(ByteSource& source) {
  const std::uint64_t expected = source.size();
  Bytes out;
  out.resize(static_cast<std::size_t>(expected));
  std::size_t done = 0;
  for (;;) {
    // An announced size of 0 comes straight here, so the read below never asks for 0 bytes and
    // mistakes the answer for an early end.
    if (done == out.size()) {
      // One more read must report the end; a longer stream is a broken promise.
      std::uint8_t probe;
      if (source.read(&probe, 1) != 0) {
        throw StateError("Byte stream is longer than its announced " + std::to_string(expected) + " bytes");
      }
      return out;
    }
    std::size_t n = source.read(out.data() + done, out.size() - done);
    if (n == 0) {
      throw StateError("Byte stream ended after " + std::to_string(done) + " of its announced " +
                       std::to_string(expected) + " bytes");
    }
    done += n;
  }
}

}  // namespace corvane
