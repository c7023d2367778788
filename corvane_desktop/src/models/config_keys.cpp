/*
 * Holds the table of named settings, with the functions that check typed text and those that give
 * the text to show. Typed text goes through an entry's stored function, which returns the
 * normalised text to keep or nothing. The shown value comes either from the loaded AppSettings or
 * from the key's own row, which rowOr checks again with the same acceptance function. The table is
 * built once and not changed afterwards, so callers share it without locking.
 */
#include "models/config_keys.h"

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for bytes above 0x7F.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns the lower-case form, so "EN" is kept as "en". The choices must be lower case themselves
// or they can never match.
std::optional<std::string> oneOf(std::string_view typed, std::initializer_list<const char*> choices) {
  const std::string value = lowered(typed);
  for (const char* choice : choices)
    if (value == choice) return value;
  return std::nullopt;
}

// Plain decimal digits only ("+5", "0x10", "1e3", " 5" and "5.0" are not
// whole numbers as typed), within [low, high], kept as canonical decimal text.
std::optional<std::string> wholeNumber(std::string_view typed, std::int64_t low, std::int64_t high) {
  // Twelve digits reach at most 999,999,999,999, so the sum below cannot overflow. The limit
  // counts leading zeros too: "007" becomes "7", but thirteen zeros are refused.
  if (typed.empty() || typed.size() > 12) return std::nullopt;
  std::int64_t n = 0;
  for (char c : typed) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return std::to_string(n);
}

// The stored form is "1" or "0", while cdp_enabled is shown as true or false from the loaded
// settings.
std::optional<std::string> switchValue(std::string_view typed) {
  const std::string value = lowered(typed);
  if (value == "true" || value == "on" || value == "yes" || value == "1") return "1";
  if (value == "false" || value == "off" || value == "no" || value == "0") return "0";
  return std::nullopt;
}

// An absolute http(s) address: a host of letters, digits, "-", "." (or a
// bracketed IPv6 address), an optional port, an optional path; nothing a
// request line could not carry as it is.
std::optional<std::string> backendAddress(std::string_view typed) {
  std::string text(typed);
  // Without "://" the scheme is empty and the next line refuses the text. Lowering is for the
  // comparison alone; the returned text keeps its case. It does not change the length, so
  // scheme.size() is also the offset of the host in text.
  const std::string scheme = lowered(text.substr(0, text.find("://") == std::string::npos ? 0 : text.find("://") + 3));
  if (scheme != "http://" && scheme != "https://") return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '\\' || c == '"' || c == '<' || c == '>') return std::nullopt;
  }
  const std::size_t hostStart = scheme.size();
  const std::size_t pathStart = std::min(text.find('/', hostStart), text.size());
  std::string authority = text.substr(hostStart, pathStart - hostStart);
  // A user and password before the host would be sent along: refused.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string host = authority;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    const std::string rest = host.substr(close + 1);
    // After the bracket there may be nothing or a port: ":8080" passes, while "8080" and ":" do
    // not.
    if (!rest.empty() && (rest[0] != ':' || !wholeNumber(rest.substr(1), 1, 65535))) return std::nullopt;
  } else {
    // The first colon decides, so "a:1:2" fails because "1:2" is not all digits, and "a:" fails on
    // an empty port.
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
      if (!wholeNumber(host.substr(colon + 1), 1, 65535)) return std::nullopt;
      host = host.substr(0, colon);
    }
    // Tested after the port is cut off: ":80" has an authority but leaves an empty host, on which
    // front() would be undefined.
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    for (unsigned char c : host)
      if (!std::isalnum(c) && c != '-' && c != '.') return std::nullopt;
  }
  while (text.size() > pathStart && text.back() == '/') text.pop_back();
  // Trailing slashes are gone by now, down to the end of the host at most, so a path "/x//" ends
  // as "/x". A port stays as typed, since wholeNumber served only as a test.
  return text;
}

std::string numberText(std::int64_t n) { return std::to_string(n); }

// The row's accepted value, else `fallback`.
template <std::optional<std::string> (*Accept)(std::string_view)>
std::string rowOr(const std::optional<std::string>& row, const char* fallback) {
  // A stored row is checked again because it may hold text the key does not accept; an account
  // timeout of "0" then shows as "60".
  if (row) {
    if (auto value = Accept(*row)) return *value;
  }
  return fallback;
}

// The account backend's public key: it is sent as a header, so printable
// characters without blanks only.
std::optional<std::string> publicKey(std::string_view typed) {
  if (typed.empty() || typed.size() > 4096) return std::nullopt;
  for (unsigned char c : typed)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  return std::string(typed);
}

// Named functions let one range serve both as an entry's stored member and as the template
// argument of rowOr, so the two cannot drift apart.
std::optional<std::string> accountTimeout(std::string_view t) { return wholeNumber(t, 1, 600); }
std::optional<std::string> assistantTimeout(std::string_view t) { return wholeNumber(t, 1, 86400); }
std::optional<std::string> aiRequestTimeout(std::string_view t) { return wholeNumber(t, 1, 3600); }
std::optional<std::string> aiSnapshotMaxVectors(std::string_view t) { return wholeNumber(t, 1, 1'000'000'000); }

const char* const kAddressAccepted = "an http:// or https:// address without blanks, user, query or fragment";

}  // namespace

// The static is initialised on the first call, once even when threads race for it. The lambdas
// capture nothing, which is what lets them convert to the plain function pointers in ConfigKey.
const std::vector<ConfigKey>& configKeys() {
  using Row = const std::optional<std::string>&;
  static const std::vector<ConfigKey> keys = {
      {"language", "language", "one of en, fr, es",
       [](std::string_view t) { return oneOf(t, {"en", "fr", "es"}); },
       [](const AppSettings& s, Row) { return s.language; }},
      {"encryption_mode", "encryption_mode", "zero-knowledge",
       [](std::string_view t) { return oneOf(t, {"zero-knowledge"}); },
       [](const AppSettings& s, Row) { return s.encryptionMode; }},
      {"cdp_enabled", "cdp_enabled", "true or false", switchValue,
       [](const AppSettings& s, Row) { return std::string(s.cdpEnabled ? "true" : "false"); }},
      {"cdp_interval", "cdp_interval_minutes", "whole minutes from 1 to 1440",
       [](std::string_view t) { return wholeNumber(t, 1, 1440); },
       [](const AppSettings& s, Row) { return numberText(s.cdpIntervalMinutes); }},
      {"bandwidth_limit", "bandwidth_limit_mbps", "whole Mbps from 0 (no limit) to 100000",
       [](std::string_view t) { return wholeNumber(t, 0, 100000); },
       [](const AppSettings& s, Row) { return numberText(s.bandwidthLimitMbps); }},
      {"theme", "theme", "one of system, light, dark",
       [](std::string_view t) { return oneOf(t, {"system", "light", "dark"}); },
       [](const AppSettings& s, Row) { return s.theme; }},
      {"backup_parallelism", "backup_parallelism", "auto, or a whole number of file workers from 1 to 256",
       [](std::string_view t) {
         // "auto" holds no number: every reader takes the automatic count.
         return oneOf(t, {"auto"}) ? oneOf(t, {"auto"}) : wholeNumber(t, 1, 256);
       },
       [](const AppSettings& s, Row) {
         return s.backupParallelism ? numberText(*s.backupParallelism) : std::string("auto");
       }},
      {"supabase_url", "supabase_url", kAddressAccepted, backendAddress,
       [](const AppSettings& s, Row) { return s.supabaseUrl.value_or(""); }},
      {"supabase_anon_key", "supabase_anon_key", "the backend's public key: printable characters without blanks",
       publicKey, [](const AppSettings&, Row row) { return rowOr<publicKey>(row, ""); }},
      {"website_url", "website_url", kAddressAccepted, backendAddress,
       [](const AppSettings&, Row row) { return rowOr<backendAddress>(row, ""); }},
      {"account_timeout_seconds", "account_timeout_seconds", "whole seconds from 1 to 600", accountTimeout,
       [](const AppSettings&, Row row) { return rowOr<accountTimeout>(row, "60"); }},
      {"assistant_idle_timeout_seconds", "assistant_idle_timeout_seconds", "whole seconds from 1 to 86400",
       assistantTimeout, [](const AppSettings&, Row row) { return rowOr<assistantTimeout>(row, "120"); }},
      {"ai_request_timeout_seconds", "ai_request_timeout_seconds", "whole seconds from 1 to 3600", aiRequestTimeout,
       [](const AppSettings&, Row row) { return rowOr<aiRequestTimeout>(row, "300"); }},
      {"ai_snapshot_max_vectors", "ai_snapshot_max_vectors", "a whole number of vectors from 1 to 1000000000",
       aiSnapshotMaxVectors, [](const AppSettings&, Row row) { return rowOr<aiSnapshotMaxVectors>(row, "10000000"); }},
      {"update_server_url", "update_server_url", kAddressAccepted, backendAddress,
       [](const AppSettings&, Row row) { return rowOr<backendAddress>(row, kDefaultUpdateServerUrl); }},
      {"pinecone_control_plane_url", "pinecone_control_plane_url", kAddressAccepted, backendAddress,
       [](const AppSettings&, Row row) { return rowOr<backendAddress>(row, "https://api.pinecone.io"); }},
  };
  return keys;
}

// Matching is exact and case-sensitive. The pointer refers into the static table, so it stays
// valid until the program exits and the caller must not delete it.
const ConfigKey* findConfigKey(std::string_view name) {
  if (name == "backup-parallelism") name = "backup_parallelism";
  for (const ConfigKey& key : configKeys())
    if (name == key.name || name == key.settingKey) return &key;
  return nullptr;
}

std::string configKeyNames() {
  std::string names;
  for (const ConfigKey& key : configKeys()) names += (names.empty() ? "" : ", ") + std::string(key.name);
  return names;
}

}  // namespace corvane
