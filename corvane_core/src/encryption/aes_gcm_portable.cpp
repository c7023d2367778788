#include "encryption/aes_gcm_portable.h"

#include <nettle/gcm.h>

#include <algorithm>

#include "common/errors.h"
#include "encryption/aes_gcm_blob.h"

namespace corvane {

namespace {

// Nettle's GCM state, wiped however the call ends (it holds the key schedule).
struct GcmState {
  explicit GcmState(const std::uint8_t* key, ByteSpan iv) {
    gcm_aes256_set_key(&ctx, key);
    gcm_aes256_set_iv(&ctx, iv.size(), iv.data());
  }
  ~GcmState() { secureZero(&ctx, sizeof ctx); }
  GcmState(const GcmState&) = delete;
  GcmState& operator=(const GcmState&) = delete;
  gcm_aes256_ctx ctx;
};

// Decrypts the blob's ciphertext into `out` (which may be the ciphertext
// itself) and checks its tag.
void openGcmBlob(const std::uint8_t* key, const aes_gcm::BlobParts& parts, std::uint8_t* out) {
  GcmState gcm(key, parts.iv);
  if (!parts.ciphertext.empty()) gcm_aes256_decrypt(&gcm.ctx, parts.ciphertext.size(), out, parts.ciphertext.data());
  constexpr std::size_t kTag = AesGcmEncryptor::kTagSize;
  std::uint8_t tag[kTag];
  gcm_aes256_digest(&gcm.ctx, kTag, tag);
  if (!constantTimeEquals(ByteSpan(tag, kTag), parts.tag)) {
    // The bytes decrypted so far are unauthenticated: wipe them before the
    // buffer goes back to the allocator or its owner.
    secureZero(out, parts.ciphertext.size());
    throw StateError("AES-GCM authentication failed");
  }
}

}  // namespace

PortableAesGcmEncryptor::PortableAesGcmEncryptor(ByteSpan key) {
  aes_gcm::requireKeySize(key);
  std::copy(key.begin(), key.end(), key_.begin());
}

PortableAesGcmEncryptor::~PortableAesGcmEncryptor() { dispose(); }

void PortableAesGcmEncryptor::dispose() {
  secureZero(key_.data(), key_.size());
  disposed_ = true;
}

void PortableAesGcmEncryptor::requireLive() const {
  if (disposed_) throw StateError("PortableAesGcmEncryptor disposed");
}

Bytes PortableAesGcmEncryptor::keyBytes() const {
  requireLive();
  return Bytes(key_.begin(), key_.end());
}

Bytes PortableAesGcmEncryptor::encrypt(ByteSpan plaintext) {
  requireLive();
  return seal(generateIv(), plaintext);
}

Bytes PortableAesGcmEncryptor::seal(ByteSpan iv, ByteSpan plaintext) {
  requireLive();
  aes_gcm::requireIvSize(iv);
  aes_gcm::requirePlaintextLimit(plaintext.size());
  const std::size_t n = plaintext.size();
  Bytes blob(n + kOverhead);
  std::copy(iv.begin(), iv.end(), blob.begin());
  GcmState gcm(key_.data(), iv);
  if (n > 0) gcm_aes256_encrypt(&gcm.ctx, n, blob.data() + kIvSize, plaintext.data());
  gcm_aes256_digest(&gcm.ctx, kTagSize, blob.data() + kIvSize + n);
  return blob;
}

Bytes PortableAesGcmEncryptor::decrypt(ByteSpan blob) {
  requireLive();
  aes_gcm::requireBlobSize(blob);
  const auto parts = aes_gcm::splitBlob(blob);
  aes_gcm::requirePlaintextLimit(parts.ciphertext.size());
  Bytes plaintext(parts.ciphertext.size());
  openGcmBlob(key_.data(), parts, plaintext.data());
  return plaintext;
}

std::span<std::uint8_t> PortableAesGcmEncryptor::decryptInPlace(std::span<std::uint8_t> blob) {
  requireLive();
  aes_gcm::requireBlobSize(blob);
  const auto parts = aes_gcm::splitBlob(blob);
  aes_gcm::requirePlaintextLimit(parts.ciphertext.size());
  // Nettle's GCM decrypts with its output over its input.
  std::uint8_t* out = blob.data() + kIvSize;
  openGcmBlob(key_.data(), parts, out);
  return {out, parts.ciphertext.size()};
}

}  // namespace corvane
