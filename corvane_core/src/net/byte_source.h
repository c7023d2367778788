#pragma once
// A pull-based stream of bytes whose total length is known before the first
// read: the body of a streamed upload (a spooled pack, a file) or of a
// streamed HTTP request. One reader at a time; not thread-safe.

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace corvane {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the whole stream yields.
  virtual std::uint64_t size() const = 0;
  // Copies up to `max` next bytes into `out` and returns how many; 0 only at
  // the end. Raises on a failure of the underlying data.
  virtual std::size_t read(std::uint8_t* out, std::size_t max) = 0;
  // Goes back to the first byte so the stream can be sent again (a retried
  // request). False when this source cannot do that.
  virtual bool rewind() { return false; }
};

// A source over bytes held in memory; the bytes must outlive the source.
class SpanSource : public ByteSource {
 public:
  explicit SpanSource(ByteSpan bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t max) override;
  bool rewind() override {
    position_ = 0;
    return true;
  }

 private:
  ByteSpan bytes_;
  std::size_t position_ = 0;
};

// Reads the whole rest of a source into memory; raises StateError when the
// source yields a different number of bytes than it announced.
Bytes readAll(ByteSource& source);

}  // namespace corvane
