#pragma once
// The records of a self-update: the kind of installation that runs, a newer
// release found in the update manifest, and the progress events of its
// download. Immutable values; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The running agent's version, as shown; compared without its "v".
inline constexpr const char* kRunningVersion = "v1.27.3";

enum class InstallType { windowsExe, windowsMsix, windowsZip, linuxTarGz, macosZip, unknown };

// A version as shown beside the running one: "v" and the version, whether
// or not the text already begins with "v" or "V" ("9.0.0" and "v9.0.0" both
// give "v9.0.0").
std::string versionLabel(const std::string& version);

// "windowsExe", "linuxTarGz", ... (the member's name).
std::string installTypeName(InstallType type);

// True when an address names a user (and password) before its host
// ("https://user:pw@host/..."): such an address is never contacted, since
// the credentials would go to whatever host it names.
bool hasUserInfo(const std::string& url);

struct UpdateInfo {
  std::string latestVersion;   // the manifest's "latest", unchanged
  std::string currentVersion;  // "1.27.3"
  std::string changelogUrl;
  InstallType installType = InstallType::unknown;
  std::optional<std::string> downloadUrl;
  std::optional<std::int64_t> downloadSizeBytes;
  // The download's SHA-256 (64 lower-case hex digits) when the manifest
  // names one ("<kind>_sha256" beside the address): the file must match it.
  std::optional<std::string> downloadSha256;
  bool mandatory = false;  // the running version is below the minimum supported one

  // "UpdateInfo(<current> → <latest>, InstallType.<name>, minViolation=<true|false>)"
  std::string toString() const;
};

enum class UpdatePhase { preparing, downloading, extracting, applying, done, error };

// "preparing", "downloading", ...
std::string updatePhaseName(UpdatePhase phase);

struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::preparing;
  std::int64_t processed = 0;  // bytes received while downloading
  std::int64_t total = 0;      // bytes expected; 0 when unknown
  std::optional<std::string> message;
  std::optional<std::string> error;  // error events only
};

}  // namespace corvane
