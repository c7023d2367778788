/*
 * Computes the seals of a snapshot as HMAC-SHA256 over a label and a list of text fields, written
 * out as hex. The constructor derives the sealing key from the device key, and the three public
 * seal methods differ only in the label and fields they hand to the private seal method. Field
 * order, labels and number formatting are all part of the sealed bytes, so changing one of them
 * makes seals already stored stop matching.
 */
#include "services/ai_assets/vault_snapshot_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/errors.h"

namespace corvane {

namespace {

// Input of the key derivation: another text gives another key, and with it other seals for the
// same snapshot.
constexpr char kKeyLabel[] = "corvane vault snapshot seal key v1";

Bytes hmac(ByteSpan key, const std::string& data) {
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes and length says so.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &length) == nullptr) {
    throw StateError("VaultSnapshotSealer: HMAC-SHA256 failed");
  }
  Bytes out(mac, mac + length);
  // The constructor gets the derived key through this buffer, so it is wiped once copied.
  secureZero(mac, sizeof(mac));
  return out;
}

// Each field with its length in front: no two different field lists give
// the same bytes.
void appendField(std::string& out, const std::string& field) {
  // The fields "ab", "c" become "2:ab1:c", while "a", "bc" become "1:a2:bc".
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

VaultSnapshotSealer::VaultSnapshotSealer(ByteSpan deviceKey) {
  if (deviceKey.size() != 32) {
    throw InvalidArgumentError("deviceKey", "expected a 32-byte device key", std::to_string(deviceKey.size()));
  }
  // Only the derived key is held, not the device key itself.
  key_ = hmac(deviceKey, kKeyLabel);
}

VaultSnapshotSealer::~VaultSnapshotSealer() { secureZero(key_); }

std::string VaultSnapshotSealer::seal(const std::string& label, const std::vector<std::string>& fields) const {
  std::string data;
  // The label goes first, so equal fields under two kinds of seal still give different bytes.
  appendField(data, label);
  for (const std::string& f : fields) appendField(data, f);
  return toHex(hmac(key_, data));
}

std::string VaultSnapshotSealer::chunkListSeal(const std::string& assetId, const std::string& versionLabel,
                                               const std::vector<std::string>& chunkIds) const {
  std::vector<std::string> fields = {assetId, versionLabel, std::to_string(chunkIds.size())};
  fields.insert(fields.end(), chunkIds.begin(), chunkIds.end());
  return seal("chunk list v1", fields);
}

std::string VaultSnapshotSealer::contentSeal(const std::string& assetId, const std::string& versionLabel,
                                             const std::string& indexName, const std::string& contentSha256Hex) const {
  return seal("content v1", {assetId, versionLabel, indexName, contentSha256Hex});
}

std::string VaultSnapshotSealer::countSeal(const std::string& assetId, const std::string& versionLabel,
                                           const SealedCounts& counts) const {
  return seal("counts v1", {assetId, versionLabel, counts.vectorCount, counts.indexVectorCount,
                            counts.incomplete ? "incomplete" : "whole"});
}

SealedCounts SealedCounts::of(const Json& metadata) {
  auto integer = [&](const char* key) {
    if (!metadata.is_object()) return std::string();
    auto it = metadata.find(key);
    // An integer 1200 becomes "1200"; the text "1200" or the fraction 1200.5 becomes "", the same
    // as an absent count.
    return it != metadata.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : std::string();
  };
  SealedCounts counts;
  counts.vectorCount = integer("vector_count");
  counts.indexVectorCount = integer("index_vector_count");
  if (metadata.is_object()) {
    auto it = metadata.find("incomplete");
    counts.incomplete = it != metadata.end() && it->is_boolean() && it->get<bool>();
  }
  return counts;
}

bool VaultSnapshotSealer::sameSeal(const std::string& a, const std::string& b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
