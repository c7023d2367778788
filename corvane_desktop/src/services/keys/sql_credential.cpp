/*
 * Maps a stored login to and from its vault JSON and gives a text form with the password masked.
 * Reading is strict about the kind of the text fields but lenient about the time.
 */
#include "services/keys/sql_credential.h"

#include "common/errors.h"

namespace corvane {

namespace {

std::optional<std::string> optionalText(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  // The message names the field but not its value, which could be the password.
  if (!it->is_string()) throw FormatError(std::string("vault credential field \"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

std::string SqlCredential::toString() const {
  return "SqlCredential(username: " + username + ", savedAt: " + localIsoString(savedAt) +
         ", note: " + note.value_or("null") + ", password: ***)";
}

Json SqlCredential::toVaultJson() const {
  Json j = Json::object();
  j["username"] = username;
  j["password"] = password;
  j["saved_at"] = localIsoString(savedAt);
  if (note) j["note"] = *note;
  return j;
}

SqlCredential SqlCredential::fromVaultJson(const Json& json) {
  SqlCredential c;
  c.username = optionalText(json, "username").value_or("");
  c.password = optionalText(json, "password").value_or("");
  c.note = optionalText(json, "note");
  // Now is set first and replaced only after a successful parse, so a failed one cannot leave a
  // half-read time behind.
  c.savedAt = std::chrono::system_clock::now();
  auto at = json.find("saved_at");
  SystemTime parsed;
  if (at != json.end() && at->is_string() && parseIsoString(at->get<std::string>(), parsed)) c.savedAt = parsed;
  return c;
}

}  // namespace corvane
