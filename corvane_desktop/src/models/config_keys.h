#pragma once
// The settings a user may read and write by name (`corvane config get` and
// `config set`, and any other place that changes one of them from typed
// text): one list, each key with the values it accepts, the settings row it
// is stored in and how its value is shown. A value is accepted only when
// the settings read it back as the value given, so nothing is confirmed
// that is not kept:
//
//   language          en, fr, es                          row language
//   encryption_mode   zero-knowledge                      row encryption_mode
//   cdp_enabled       true or false (also on/off, yes/no, 1/0; kept as "1"/"0")
//                                                         row cdp_enabled
//   cdp_interval      whole minutes from 1 to 1440        row cdp_interval_minutes
//   bandwidth_limit   whole Mbps from 0 (no limit) to 100000
//                                                         row bandwidth_limit_mbps
//   theme             system, light, dark                 row theme
//   backup_parallelism  auto (a text that is no number: the automatic count)
//                     or a whole number of file workers from 1 to 256
//                                                         row backup_parallelism
//   supabase_url      an http:// or https:// address of the account backend's
//                     server functions (no blank, user, query or fragment; a
//                     trailing "/" is dropped)            row supabase_url
//   supabase_anon_key the account backend's public key (printable, no blanks)
//   website_url       the web site's address, as supabase_url
//   account_timeout_seconds         whole seconds from 1 to 600 (60 unset)
//   assistant_idle_timeout_seconds  whole seconds from 1 to 86400 (120 unset)
//   ai_request_timeout_seconds      whole seconds from 1 to 3600 (300 unset)
//   ai_snapshot_max_vectors         the most vectors one index snapshot holds,
//                                   1 to 1000000000 (10000000 unset)
//   update_server_url, pinecone_control_plane_url   addresses as supabase_url
//                                   (each in the row of its own name; shown
//                                   as the built-in address when unset)
//
// A key is found by its name or by its settings row's name (and
// "backup-parallelism" for backup_parallelism).
// Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_settings.h"

namespace corvane {

// The update server the program asks when update_server_url is not set.
inline constexpr const char* kDefaultUpdateServerUrl = "https://downloads.corvane.app";

struct ConfigKey {
  const char* name;        // as `config get` shows it
  const char* settingKey;  // the settings row it is stored in
  const char* accepted;    // the values accepted, in words
  // The text stored for `typed`, or nothing when it is not accepted.
  std::optional<std::string> (*stored)(std::string_view typed);
  // The value as shown, from loaded settings and the key's own row (absent
  // when there is none); what the program uses when the row is missing or
  // holds what it does not accept.
  std::string (*shown)(const AppSettings& settings, const std::optional<std::string>& row);
};

// Every key, in the order `config get` lists them.
const std::vector<ConfigKey>& configKeys();

// The key called `name` (its name, its settings row, or an alias), or null.
const ConfigKey* findConfigKey(std::string_view name);

// The keys' names joined by ", ".
std::string configKeyNames();

}  // namespace corvane
