#pragma once
// UpdateChecker: fetches the update manifest "latest-version.json" from the
// download server and decides whether a newer release than the running one
// exists, whether it is mandatory, which kind of installation runs and which
// download belongs to it. checkForUpdate never fails: any network, status or
// parse problem gives "no update" and one diagnostic line "UpdateChecker:
// ..." on standard error (the window's periodic check tries again later).
// check() tells the two apart for callers that must say why there is no
// answer (the command line: "Could not check for updates: <reason>").
//
// The server's base address is the setting "update_server_url" (a built-in
// default otherwise). Static operations; any thread; checkForUpdate blocks
// for one request (15 seconds at most, one try, the manifest capped at
// 1 MiB).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/config_keys.h"
#include "net/http_transport.h"
#include "services/update/update_info.h"

namespace corvane {

class LocalDb;

// One check's answer: a newer release, none (the running one is the
// newest), or the reason no answer could be had.
struct UpdateCheckOutcome {
  std::optional<UpdateInfo> info;
  std::optional<std::string> failure;  // set: the check itself failed
};

// What the install-type rule looks at on the running host: its operating
// system, the running executable's path and whether a file exists there.
// current() answers for this process; tests describe another host.
struct InstallHost {
  enum class Os { windows, macos, linux };
  Os os = Os::linux;
  std::string executablePath;
  std::function<bool(const std::string& path)> fileExists;
  static InstallHost current();
};

class UpdateChecker {
 public:
  static constexpr const char* kServerUrlSetting = "update_server_url";
  static constexpr const char* kDefaultServerUrl = kDefaultUpdateServerUrl;
  static constexpr const char* kDefaultChangelogUrl = "https://corvane.app/en/docs/changelog";

  // The download server's base address: the setting, else the default.
  static std::string serverBaseUrl(LocalDb& db);

  // The manifest is fetched once (no retries) and must arrive within 15 s.
  static constexpr std::chrono::milliseconds kCheckTimeout{15000};
  // A manifest is a few hundred bytes; a longer one is refused as it arrives.
  static constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
  // libcurl without the retrying layer.
  static std::shared_ptr<HttpTransport> checkTransport();

  // GET <base>/latest-version.json (one try, 15 s, at most 1 MiB), then
  // parseManifest; a download address whose scheme is not https (or http
  // when the base address is http) makes the manifest unusable.
  static std::optional<UpdateInfo> checkForUpdate(const std::string& baseUrl,
                                                  std::shared_ptr<HttpTransport> transport = checkTransport());
  static std::optional<UpdateInfo> checkForUpdate(LocalDb& db);

  // The same request and rules, with a failure (unreachable server, a status
  // other than 200, a manifest that is not JSON or lacks a usable "latest")
  // reported in `failure` instead of passing for "no update". Writes no
  // diagnostic line.
  static UpdateCheckOutcome check(const std::string& baseUrl, std::shared_ptr<HttpTransport> transport = checkTransport(),
                                  std::chrono::milliseconds timeout = kCheckTimeout);
  static UpdateCheckOutcome check(LocalDb& db);

  // The manifest's rules with this machine's install type. A "latest" that
  // is not a plain version number ([v]1.2.3[-pre][+build]) and a digest that
  // is not 64 hex digits make the manifest unusable.
  static std::optional<UpdateInfo> parseManifest(const std::string& text);
  static std::optional<UpdateInfo> parseManifest(const std::string& text, InstallType installType);

  // -1, 0 or 1 as a is before, equal to or after b ([v]MAJOR.MINOR.PATCH[-PRE]).
  static int compareSemver(const std::string& a, const std::string& b);

  // The running installation's kind: on Windows the rule below on the
  // running executable, macosZip on macOS, linuxTarGz on Linux.
  static InstallType detectInstallType();
  static InstallType detectInstallType(const InstallHost& host);
  // The Windows rules on the running executable's path: an Inno Setup
  // uninstaller "unins000.exe" beside it, else a path under "\WindowsApps\"
  // or of the package identity, else a zip installation. `fileExists` may
  // raise; that gives unknown.
  static InstallType detectWindowsInstallType(const std::string& executablePath,
                                              const std::function<bool(const std::string& path)>& fileExists);
};

}  // namespace corvane
