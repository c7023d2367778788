#pragma once
// XorTestEncryptor: a stand-in AesGcmEncryptor for tests and fuzz targets
// that must not depend on the real cipher. It keeps the blob layout and its
// contract (12-byte IV, ciphertext as long as the plaintext, 16-byte tag; a
// short blob or any altered byte fails to decrypt) but offers no secrecy: the
// ciphertext is the plaintext XOR a SHA-256 keystream and the tag is a SHA-256
// over key, IV and ciphertext. Never use it outside tests.

#include <cstring>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"

namespace corvane::testing {

class XorTestEncryptor : public AesGcmEncryptor {
 public:
  explicit XorTestEncryptor(Bytes key = Bytes(kKeySize, 0x42)) : key_(std::move(key)) {}

  Bytes encrypt(ByteSpan plaintext) override {
    ++encryptCalls;
    Bytes blob(kIvSize);
    // Distinct IVs without a random source: a per-encryptor counter.
    std::uint64_t n = ++ivCounter_;
    std::memcpy(blob.data(), &n, sizeof n);
    Bytes body = xorStream(ByteSpan(blob.data(), kIvSize), plaintext);
    blob.insert(blob.end(), body.begin(), body.end());
    Sha256Digest t = tag(ByteSpan(blob.data(), kIvSize), body);
    blob.insert(blob.end(), t.begin(), t.begin() + kTagSize);
    return blob;
  }

  Bytes decrypt(ByteSpan blob) override {
    ++decryptCalls;
    if (blob.size() < kOverhead) throw InvalidArgumentError("Data too short to contain IV and auth tag");
    ByteSpan iv = blob.first(kIvSize);
    ByteSpan body = blob.subspan(kIvSize, blob.size() - kOverhead);
    Sha256Digest t = tag(iv, body);
    if (!constantTimeEquals(ByteSpan(t.data(), kTagSize), blob.last(kTagSize))) {
      throw StateError("XorTestEncryptor: authentication failed");
    }
    return xorStream(iv, body);
  }

  Bytes keyBytes() const override { return key_; }
  void dispose() override { secureZero(key_); }

  int encryptCalls = 0;
  int decryptCalls = 0;

 private:
  Bytes xorStream(ByteSpan iv, ByteSpan data) const {
    Bytes out(data.begin(), data.end());
    Bytes seed = key_;
    seed.insert(seed.end(), iv.begin(), iv.end());
    seed.resize(seed.size() + 8);
    for (std::size_t block = 0; block * 32 < out.size(); ++block) {
      std::uint64_t b = block;
      std::memcpy(seed.data() + seed.size() - 8, &b, 8);
      Sha256Digest ks = sha256(seed);
      for (std::size_t i = 0; i < 32 && block * 32 + i < out.size(); ++i) out[block * 32 + i] ^= ks[i];
    }
    return out;
  }

  Sha256Digest tag(ByteSpan iv, ByteSpan body) const {
    Sha256 h;
    h.update(key_);
    h.update(iv);
    h.update(body);
    return h.finish();
  }

  Bytes key_;
  std::uint64_t ivCounter_ = 0;
};

}  // namespace corvane::testing
