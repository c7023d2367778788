#pragma once
// ChunkBytes: the stored bytes of one chunk as the catalog hands them out.
// A chunk read by range owns its bytes; a chunk cut out of a cached whole
// pack is a view that shares the pack's bytes (no copy), and keeps them alive
// after the cache has dropped the pack. Immutable; any thread.

#include <cstddef>
#include <memory>

#include "common/bytes.h"

namespace corvane {

class ChunkBytes {
 public:
  explicit ChunkBytes(Bytes owned)
      : owner_(std::make_shared<const Bytes>(std::move(owned))), offset_(0), length_(owner_->size()) {}
  ChunkBytes(std::shared_ptr<const Bytes> pack, std::size_t offset, std::size_t length)
      : owner_(std::move(pack)), offset_(offset), length_(length) {}

  ByteSpan bytes() const { return ByteSpan(*owner_).subspan(offset_, length_); }
  std::size_t size() const { return length_; }
  Bytes copy() const {
    ByteSpan b = bytes();
    return Bytes(b.begin(), b.end());
  }
  // True when these bytes live inside a larger buffer (a cached pack).
  bool isView() const { return length_ != owner_->size(); }

 private:
  std::shared_ptr<const Bytes> owner_;
  std::size_t offset_;
  std::size_t length_;
};

}  // namespace corvane
