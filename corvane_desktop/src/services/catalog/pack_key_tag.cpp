/*
 * Turns a data key into a short text that can be compared and written beside a pack, with a fixed
 * word standing in when there is no key.
 */
#include "services/catalog/pack_key_tag.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/errors.h"

namespace corvane {

namespace {

constexpr char kPlainTag[] = "plain";
constexpr char kTagLabel[] = "corvane pack key tag v1";
constexpr std::size_t kDataKeySize = 32;
constexpr std::size_t kTagBytes = 16;

}  // namespace

PackKeyTag PackKeyTag::plaintext() { return PackKeyTag(kPlainTag); }

PackKeyTag PackKeyTag::forDataKey(ByteSpan dataKey) {
  if (dataKey.size() != kDataKeySize) {
    throw InvalidArgumentError("dataKey", "expected a 32-byte data key", std::to_string(dataKey.size()));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  const auto* label = reinterpret_cast<const unsigned char*>(kTagLabel);
  // The data key is the HMAC key and the label is the message; the minus 1 drops the label's
  // terminating NUL, so 23 bytes are hashed.
  if (HMAC(EVP_sha256(), dataKey.data(), static_cast<int>(dataKey.size()), label, sizeof(kTagLabel) - 1, mac,
           &macLength) == nullptr ||
      macLength < kTagBytes) {
    throw StateError("PackKeyTag: HMAC-SHA256 failed");
  }
  // Keeping 16 of the 32 MAC bytes gives 32 hex digits, which can never equal the five-letter
  // plaintext tag.
  std::string text = toHex(ByteSpan(mac, kTagBytes));
  secureZero(mac, sizeof(mac));
  return PackKeyTag(std::move(text));
}

PackKeyTag PackKeyTag::forRun(const Bytes* dataKey) { return dataKey ? forDataKey(*dataKey) : plaintext(); }

bool PackKeyTag::isPlaintext() const { return text_ == kPlainTag; }

std::string PackKeyTag::markerSuffix() const { return ".key-" + text_; }

}  // namespace corvane
