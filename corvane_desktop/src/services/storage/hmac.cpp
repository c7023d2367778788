#include "services/storage/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

}  // namespace corvane
