// The device keys this machine was handed, kept after the current one is
// replaced or removed (local_db.h, "device keys").
#include <openssl/evp.h>

#include <iostream>
#include <set>

#include "common/base64.h"
#include "common/errors.h"
#include "common/time_format.h"
#include "services/database/destination_secrets.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

constexpr const char* kKeptPrefix = "device_key_kept:";
// The first key after every "device_key_kept:<digest>".
constexpr const char* kKeptEnd = "device_key_kept;";

// A name for the row that tells nothing of the key: the first 16 bytes of
// its SHA-256, in hex.
std::string rowName(const std::string& keyText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(keyText.data(), keyText.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    throw StateError("LocalDb: SHA-256 failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out = kKeptPrefix;
  for (unsigned int i = 0; i < 16; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

void LocalDb::keepDeviceKey(const std::string& keyText, const std::optional<std::string>& deviceId) {
  if (keyText.empty()) return;
  const std::string name = rowName(keyText);
  if (getSetting(name)) return;
  Json record = {{"key", keyText}, {"kept_at", utcIsoString(std::chrono::system_clock::now())}};
  if (deviceId && !deviceId->empty()) record["device_id"] = *deviceId;
  std::string plain = record.dump();
  const DpapiResult sealed = protector_.protect(ByteSpan(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  secureZero(plain.data(), plain.size());
  // Never kept in the clear beside the database's other rows.
  if (!sealed.ok()) throw StateError("LocalDb: the device key could not be kept: " + sealed.error.value_or("protect failed"));
  saveSetting(name, std::string(kProtectedSecretMarker) + base64Encode(*sealed.bytes));
}

std::vector<std::string> LocalDb::keptDeviceKeys() {
  std::vector<std::string> keys;
  for (const Json& record : keptDeviceRecords()) {
    if (record.contains("key") && record["key"].is_string()) keys.push_back(record["key"].get<std::string>());
  }
  return keys;
}

std::set<std::string> LocalDb::keptDeviceIds() {
  std::set<std::string> ids;
  for (const Json& record : keptDeviceRecords()) {
    if (record.contains("device_id") && record["device_id"].is_string() && !record["device_id"].get<std::string>().empty())
      ids.insert(record["device_id"].get<std::string>());
  }
  return ids;
}

std::vector<Json> LocalDb::keptDeviceRecords() {
  std::vector<Json> records;
  const std::string marker = kProtectedSecretMarker;
  for (const Json& row : db().query("SELECT key, value FROM settings WHERE key >= ? AND key < ? ORDER BY key",
                                    {std::string(kKeptPrefix), std::string(kKeptEnd)})) {
    if (!row["key"].is_string() || !row["value"].is_string()) continue;
    const std::string& value = row["value"].get_ref<const std::string&>();
    std::optional<Bytes> blob =
        value.rfind(marker, 0) == 0 ? tryBase64Decode(std::string_view(value).substr(marker.size())) : std::nullopt;
    DpapiResult opened = blob ? protector_.unprotect(*blob) : DpapiResult::failure("not a protected value");
    if (!opened.ok()) {
      // Another machine's secret (a copied database) or damage: named, never shown.
      std::cerr << "LocalDb: kept device key " << row["key"].get<std::string>()
                << " cannot be read on this machine: " << opened.error.value_or("") << std::endl;
      continue;
    }
    std::string text(opened.bytes->begin(), opened.bytes->end());
    secureZero(*opened.bytes);
    Json record = Json::parse(text, nullptr, false);
    secureZero(text.data(), text.size());
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

void LocalDb::saveDeviceRegistration(const std::string& deviceId, const std::string& deviceKey) {
  Database& d = db();
  d.transaction([&] {
    // The key stored so far and the new one are both kept before anything
    // is replaced: data stored under either stays readable.
    if (const std::optional<std::string> old = getSetting("device_key"); old && !old->empty() && *old != deviceKey) {
      keepDeviceKey(*old, getSetting("device_id"));
    }
    keepDeviceKey(deviceKey, deviceId);
    saveSetting("device_id", deviceId);
    saveSetting("device_key", deviceKey);
  });
}

}  // namespace corvane
