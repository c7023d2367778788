/*
 * Turns one JSON device record into a RegisteredDevice and derives the texts shown for it. Text
 * keys go through readOptionalText and times through readTime, with a default where a value is
 * absent; the display methods compute from the stored fields on each call and change nothing.
 */
#include "models/registered_device.h"

#include <cctype>

namespace corvane {

namespace {
std::optional<IsoTime> readTime(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  // A value that is not text is parsed from its JSON form, so the number 17 reaches the parser as
  // "17" instead of raising an error.
  std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  if (text.empty()) return std::nullopt;
  return IsoTime::parse(text);
}

// Blank input gives an empty string, which displayName takes as no alias.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

RegisteredDevice RegisteredDevice::fromJson(const Json& map) {
  RegisteredDevice d;
  d.id = readOptionalText(map, "id").value_or("");
  d.name = readOptionalText(map, "name").value_or("(unnamed)");
  d.alias = readOptionalText(map, "alias");
  d.platform = readOptionalText(map, "platform").value_or("unknown");
  d.osVersion = readOptionalText(map, "os_version").value_or("");
  d.agentVersion = readOptionalText(map, "agent_version").value_or("");
  d.lastSeenAt = readTime(map, "last_seen_at");
  d.lastBackupAt = readTime(map, "last_backup_at");
  d.status = readOptionalText(map, "status").value_or("active");
  d.createdAt = readTime(map, "created_at").value_or(IsoTime::utcNow());
  return d;
}

std::string RegisteredDevice::displayName() const {
  if (alias) {
    std::string t = trim(*alias);
    if (!t.empty()) return t;
  }
  return name;
}

std::string RegisteredDevice::displayAgentVersion() const {
  // Drops one letter at most, so "vv1" gives "v1".
  if (!agentVersion.empty() && (agentVersion[0] == 'v' || agentVersion[0] == 'V')) return agentVersion.substr(1);
  return agentVersion;
}

}  // namespace corvane
