#pragma once
// An owned byte array that holds key material: it is overwritten with zeros
// when it is destroyed, reset or moved from, so a key never outlives its
// holder in freed memory. Move-only; an explicit copy() makes a fresh plain
// copy for callers that take ownership of it (and zero it themselves).
// Not thread-safe; costs nothing beyond the wipe.

#include <utility>

#include "common/bytes.h"

namespace corvane {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { wipe(); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  ByteSpan span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }

  // A fresh copy; whoever takes it is responsible for wiping it.
  Bytes copy() const { return bytes_; }
  SecretBytes clone() const { return SecretBytes(ByteSpan(bytes_)); }

  // Zeros the bytes and empties the array.
  void wipe() {
    secureZero(bytes_);
    bytes_.clear();
  }

 private:
  Bytes bytes_;
};

}  // namespace corvane
