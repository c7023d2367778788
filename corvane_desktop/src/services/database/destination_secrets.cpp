/*
 * Converts the secrets inside a JSON list of destinations between plain text and a marked,
 * base64-encoded protected form. Both public functions parse the text, let one shared walk pick
 * out the secret values, and rewrite those values in place in the parsed copy. The marker prefix
 * decides whether a value is converted or left alone. The two directions treat failure
 * differently: protecting throws and yields no text, while unprotecting logs the failure and
 * carries on with the next secret.
 */
#include "services/database/destination_secrets.h"

#include <iostream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/errors.h"
#include "common/visible_text.h"
#include "models/destination_config.h"

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

std::string base64Encode(const Bytes& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as output bytes.
  std::size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  // "QQ==" decodes to n = 3 with pad = 2, which leaves the single real byte; without this the blob
  // would end in extra zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool isProtected(const std::string& value) { return value.rfind(kProtectedSecretMarker, 0) == 0; }

// Calls fn(config, key) for every secret value held as text in a destinations list.
template <typename Fn>
void forEachSecret(Json& list, Fn fn) {
  // Entries lacking a string id or an object config are skipped, not rejected. fn gets a reference
  // into the list, so assigning to it edits the list itself.
  for (auto& dest : list) {
    if (!dest.is_object()) continue;
    auto id = dest.find("destination_id");
    auto config = dest.find("cloud_config");
    if (id == dest.end() || !id->is_string() || config == dest.end() || !config->is_object()) continue;
    for (const auto& key : secretCloudConfigKeys(destinationFromId(id->get<std::string>()))) {
      auto value = config->find(key);
      if (value != config->end() && value->is_string() && !value->get<std::string>().empty())
        fn(*value, key, id->get<std::string>());
    }
  }
}

}  // namespace

std::string protectDestinationSecrets(const std::string& destinationsText, MachineProtector& protector) {
  Json list = Json::parse(destinationsText, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return destinationsText;
  bool changed = false;
  forEachSecret(list, [&](Json& value, const std::string& key, const std::string& kind) {
    std::string plain = value.get<std::string>();
    // A value that an earlier read could not unprotect arrives here still marked; protecting it
    // again would wrap it twice.
    if (isProtected(plain)) return;
    Bytes bytes(plain.begin(), plain.end());
    DpapiResult r = protector.protect(bytes);
    secureZero(bytes);
    secureZero(plain.data(), plain.size());
    if (!r.ok())
      throw StateError("LocalDb: could not protect the " + key + " of a " + kind +
                       " destination; the set was not saved: " + r.error.value_or("unknown error"));
    value = std::string(kProtectedSecretMarker) + base64Encode(*r.bytes);
    changed = true;
  });
  // With nothing converted the caller's own text goes back, not a re-serialised one whose spacing
  // could differ.
  return changed ? list.dump() : destinationsText;
}

std::string unprotectDestinationSecrets(const std::string& destinationsText, MachineProtector& protector,
                                        const std::string& setIdForLog) {
  Json list = Json::parse(destinationsText, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return destinationsText;
  bool changed = false;
  forEachSecret(list, [&](Json& value, const std::string& key, const std::string& kind) {
    std::string stored = value.get<std::string>();
    if (!isProtected(stored)) return;
    auto blob = base64Decode(stored.substr(std::char_traits<char>::length(kProtectedSecretMarker)));
    // Bad base64 becomes a failed result, so it shares the logging path below.
    DpapiResult r = blob ? protector.unprotect(*blob) : DpapiResult::failure("not base64");
    if (!r.ok()) {
      std::cerr << "LocalDb: could not unprotect the " << key << " of a " << kind << " destination of set "
                << oneLineText(setIdForLog) << " (" << oneLineText(r.error.value_or("unknown error"))
                << "); it stays protected and must be entered again to be used" << std::endl;
      // Leaves only the callback; the walk goes on to the remaining secrets.
      return;
    }
    value = std::string(r.bytes->begin(), r.bytes->end());
    // Must follow the copy above, since it clears the buffer the copy reads.
    secureZero(*r.bytes);
    changed = true;
  });
  return changed ? list.dump() : destinationsText;
}

}  // namespace corvane
