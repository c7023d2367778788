/*
 * Computes one-shot digests with OpenSSL: the HMAC comes back as 32 raw bytes, the MD5 as base64
 * text, and a failure in either raises StateError.
 */
#include "services/storage/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/errors.h"

namespace corvane {

HmacDigest hmacSha256(ByteSpan key, std::string_view message) {
  HmacDigest out{};
  unsigned int length = 0;
  // A zero-length key still needs a valid pointer.
  static const std::uint8_t none = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length) ||
      length != out.size()) {
    throw StateError("HMAC-SHA-256 failed");
  }
  return out;
}

std::string contentMd5(ByteSpan bytes) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw StateError("MD5 unavailable");
  }
  // Only the `length` bytes written are encoded, not the whole buffer: 16 digest bytes give 24
  // characters.
  return base64Encode(ByteSpan(digest, length));
}

}  // namespace corvane
