/*
 * Builds and splits the ids of vault chunks. vaultKeyTag derives a short tag from the device key,
 * vaultChunkId appends it to a content id, and parseVaultChunkId takes the two apart again,
 * accepting exactly the form the others produce.
 */
#include "services/ai_assets/vault_chunk_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/errors.h"

namespace corvane {

namespace {

constexpr char kTagLabel[] = "corvane vault chunk key tag v1";
constexpr std::size_t kTagBytes = 8;
constexpr std::size_t kContentIdLength = 64;

bool lowerHex(const std::string& text, std::size_t from, std::size_t length) {
  // Checked first, so that the loop cannot read past the end.
  if (text.size() < from + length) return false;
  for (std::size_t i = from; i < from + length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string vaultKeyTag(ByteSpan deviceKey) {
  if (deviceKey.size() != 32) {
    throw InvalidArgumentError("deviceKey", "expected a 32-byte device key", std::to_string(deviceKey.size()));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  const auto* label = reinterpret_cast<const unsigned char*>(kTagLabel);
  // The minus one leaves the terminating zero out of the label; including it would change every
  // tag.
  if (HMAC(EVP_sha256(), deviceKey.data(), static_cast<int>(deviceKey.size()), label, sizeof(kTagLabel) - 1, mac,
           &macLength) == nullptr ||
      macLength < kTagBytes) {
    throw StateError("VaultChunkId: HMAC-SHA256 failed");
  }
  // 8 of the 32 bytes give 16 hex digits.
  std::string text = toHex(ByteSpan(mac, kTagBytes));
  secureZero(mac, sizeof(mac));
  return text;
}

std::string vaultChunkId(const std::string& contentId, const std::string& keyTag) { return contentId + "." + keyTag; }

VaultChunkName parseVaultChunkId(const std::string& id) {
  // The length must be 64 + 1 + 16 = 81. Uppercase digits do not match, so such an id is kept
  // whole as an untagged content id.
  if (id.size() == kContentIdLength + 1 + 2 * kTagBytes && id[kContentIdLength] == '.' &&
      lowerHex(id, 0, kContentIdLength) && lowerHex(id, kContentIdLength + 1, 2 * kTagBytes)) {
    return {id.substr(0, kContentIdLength), id.substr(kContentIdLength + 1)};
  }
  return {id, std::nullopt};
}

std::string undecryptableChunkMessage(const std::string& id) {
  return "Chunk " + id +
         " could not be decrypted with this device's key or the earlier device keys this machine kept (it was stored by "
         "another device, or is damaged)";
}

}  // namespace corvane
