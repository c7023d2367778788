#include "services/update/update_checker.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <variant>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "common/bounded_json.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "models/config_keys.h"
#include "models/json_reading.h"
#include "net/curl_http_transport.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

struct ParsedSemver {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> prerelease;
};

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::optional<std::int64_t> readInt(const std::string& piece) {
  std::size_t i = 0;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
  if (i == piece.size() || piece.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < piece.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(piece[j]))) return std::nullopt;
  return std::stoll(piece);
}

ParsedSemver parseSemver(const std::string& text) {
  std::string s = trimmed(text);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  ParsedSemver v;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.prerelease = s.substr(dash + 1);
    s.erase(dash);
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    pieces.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) *parts[i] = readInt(pieces[i]).value_or(0);
  return v;
}

// The UTF-16 code units of a UTF-8 text (pre-release texts compare by them).
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A string the check reads: absent or null is none; another type makes the
// manifest unusable.
std::optional<std::string> textMember(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatError(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// A size: an integer as it is, another number truncated toward zero, a
// string that reads as an integer that integer; absent (or null) none. A
// size that is there but is not a positive number this way raises: the
// download's length check must never be dropped by a value it cannot use.
std::optional<std::int64_t> sizeMember(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  std::optional<std::int64_t> size;
  if (it->is_number_integer()) {
    size = it->get<std::int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && std::fabs(d) <= 9.0e18) size = static_cast<std::int64_t>(std::trunc(d));
  } else if (it->is_string()) {
    size = readInt(it->get<std::string>());
  }
  if (!size || *size <= 0) throw FormatError(std::string("\"") + key + "\" is not a positive number of bytes");
  return size;
}

struct PlatformKeys {
  const char* entry;
  const char* url;
  const char* size;
  const char* sha256;
};

std::optional<PlatformKeys> keysOf(InstallType type) {
  switch (type) {
    case InstallType::windowsExe:
      return PlatformKeys{"windows", "exe_url", "exe_size_bytes", "exe_sha256"};
    case InstallType::windowsMsix:
      return PlatformKeys{"windows", "msix_url", "msix_size_bytes", "msix_sha256"};
    case InstallType::windowsZip:
      return PlatformKeys{"windows", "zip_url", "zip_size_bytes", "zip_sha256"};
    case InstallType::linuxTarGz:
      return PlatformKeys{"linux", "tar_url", "tar_size_bytes", "tar_sha256"};
    case InstallType::macosZip:
      return PlatformKeys{"macos", "zip_url", "zip_size_bytes", "zip_sha256"};
    case InstallType::unknown:
      break;
  }
  return std::nullopt;
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A plain version number: an optional "v", one to four groups of at most 9
// digits joined by dots, an optional "-" pre-release and "+" build text of
// letters, digits, dots and dashes; 64 characters at most. Anything else (a
// screen-clearing escape, words, a command line) is no version.
bool plainVersion(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  std::size_t i = (text[0] == 'v' || text[0] == 'V') ? 1 : 0;
  int groups = 0;
  for (;;) {
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (digits == 0 || digits > 9) return false;
    ++groups;
    if (i < text.size() && text[i] == '.' && groups < 4) {
      ++i;
      continue;
    }
    break;
  }
  for (char mark : {'-', '+'}) {
    if (i < text.size() && text[i] == mark) {
      const std::size_t start = ++i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == '-')) ++i;
      if (i == start) return false;
    }
  }
  return i == text.size();
}

bool hexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string UpdateChecker::serverBaseUrl(LocalDb& db) {
  try {
    if (auto stored = db.getSetting(kServerUrlSetting); stored && !trimmed(*stored).empty()) {
      // The row is used only as `config set` would have taken it, and as
      // `config get` shows it: an address with a user and password (which
      // would be sent along), or anything else config set refuses, is not
      // used, and the built-in server is asked instead.
      const ConfigKey* key = findConfigKey(kServerUrlSetting);
      if (auto accepted = key->stored(trimmed(*stored))) return *accepted;
      std::cerr << "UpdateChecker: the stored update_server_url is not used: it is not " << oneLineText(key->accepted)
                << " (config set refuses it too); asking " << kDefaultServerUrl << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "UpdateChecker: cannot read the update server setting: " << oneLineText(e.what()) << std::endl;
  }
  return kDefaultServerUrl;
}

namespace {

// A manifest that cannot be used: the diagnostic line's text and the reason
// a user is told.
struct ManifestProblem {
  std::string diagnostic;
  std::string reason;
};

// The manifest's rules: a newer release, none, or the problem.
std::variant<std::optional<UpdateInfo>, ManifestProblem> readManifest(const std::string& text,
                                                                      InstallType installType) {
  const std::string running = std::string(kRunningVersion).substr(1);
  try {
    // Bounded: a manifest nested deeper than 100 levels is refused (malformed) here.
    Json manifest = parseBoundedJson<Json>(text, {}, false);
    if (manifest.is_discarded()) {
      return ManifestProblem{"parse failed: invalid JSON", "the update manifest is not valid JSON"};
    }
    if (!manifest.is_object()) {
      return ManifestProblem{"manifest not a JSON object", "the update manifest is not a JSON object"};
    }
    std::optional<std::string> latest = textMember(manifest, "latest");
    if (!latest || latest->empty()) {
      return ManifestProblem{"manifest missing `latest`", "the update manifest names no latest version"};
    }
    if (!plainVersion(*latest)) {
      return ManifestProblem{"manifest `latest` is not a version number",
                             "the update manifest's latest version \"" + *latest + "\" is not a version number"};
    }
    if (UpdateChecker::compareSemver(running, *latest) >= 0) return std::optional<UpdateInfo>();
    textMember(manifest, "released_at");  // read for its type only
    UpdateInfo info;
    info.latestVersion = *latest;
    info.currentVersion = running;
    info.changelogUrl = textMember(manifest, "changelog_url").value_or(UpdateChecker::kDefaultChangelogUrl);
    std::optional<std::string> minimum = textMember(manifest, "min_supported_version");
    // A minimum that is no version cannot be compared: it never makes the update mandatory by accident.
    if (minimum && !minimum->empty() && !plainVersion(*minimum)) {
      return ManifestProblem{"manifest `min_supported_version` is not a version number",
                             "the update manifest's min_supported_version \"" + *minimum + "\" is not a version number"};
    }
    info.mandatory = minimum && !minimum->empty() && UpdateChecker::compareSemver(running, *minimum) < 0;
    info.installType = installType;
    auto platforms = manifest.find("platforms");
    std::optional<PlatformKeys> keys = keysOf(installType);
    if (keys && platforms != manifest.end() && platforms->is_object()) {
      auto entry = platforms->find(keys->entry);
      if (entry != platforms->end() && entry->is_object()) {
        info.downloadUrl = textMember(*entry, keys->url);
        info.downloadSizeBytes = sizeMember(*entry, keys->size);
        if (auto digest = textMember(*entry, keys->sha256)) {
          if (!hexDigest(*digest)) {
            return ManifestProblem{std::string("manifest `") + keys->sha256 + "` is not a SHA-256",
                                   std::string("the update manifest's ") + keys->sha256 + " is not a SHA-256 digest"};
          }
          info.downloadSha256 = lowered(*digest);
        }
      }
    }
    return std::optional<UpdateInfo>(std::move(info));
  } catch (const std::exception& e) {
    return ManifestProblem{std::string("parse failed: ") + e.what(),
                           std::string("the update manifest is malformed: ") + e.what()};
  }
}

// The manifest's body, kept only while it stays within kMaxManifestBytes.
class ManifestSink : public HttpBodySink {
 public:
  void begin(int status, const HttpHeaders& headers) override {
    status_ = status;
    if (status != 200) return;
    if (auto length = findHeader(headers, "content-length")) {
      const auto stated = std::strtoull(length->c_str(), nullptr, 10);
      if (stated > UpdateChecker::kMaxManifestBytes) throw tooLarge();
    }
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (status_ != 200) return false;  // a refusal's body is not read
    if (body_.size() + size > UpdateChecker::kMaxManifestBytes) throw tooLarge();
    body_.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  bool refusedAsTooLarge() const { return tooLarge_; }

 private:
  FormatError tooLarge() {
    tooLarge_ = true;
    return FormatError("the update manifest is larger than " + std::to_string(UpdateChecker::kMaxManifestBytes / 1024) +
                       " KiB");
  }
  int status_ = 0;
  std::string body_;
  bool tooLarge_ = false;
};

// The download address's scheme: https, or http when the update server's
// own address is http (a server on the local network). Anything libcurl
// would also speak (gopher, file, dict, smb, ...) is refused.
std::optional<std::string> refusedDownloadAddress(const std::string& baseUrl, const std::string& url) {
  // A user and password in the address would be sent, as Basic
  // authorization, to whatever host the manifest names, and shown: refused
  // without showing the address.
  if (hasUserInfo(url)) {
    return std::string("the update manifest's download address names a user and password; it was not contacted");
  }
  const std::string scheme = lowered(url.substr(0, url.find(':')));
  const bool plainServer = lowered(baseUrl).rfind("http://", 0) == 0;
  if (url.find("://") == std::string::npos || url.find("://") != scheme.size() ||
      !(scheme == "https" || (scheme == "http" && plainServer))) {
    return "the update manifest's download address \"" + url + "\" is not " +
           (plainServer ? "an http or https address" : "an https address") + "; it was not contacted";
  }
  return std::nullopt;
}

// The fetch and the rules; `diagnose` hears each diagnostic line's text.
UpdateCheckOutcome checkAt(const std::string& baseUrl, const std::shared_ptr<HttpTransport>& transport,
                           std::chrono::milliseconds timeout, const std::function<void(const std::string&)>& diagnose) {
  const std::string url = baseUrl + "/latest-version.json";
  ManifestSink sink;
  try {
    // One try, bounded as a whole: a server that trickles or never answers
    // gets no second chance to hold the caller.
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.connectTimeout = timeout;
    request.stallTimeout = timeout;
    request.bodySink = &sink;
    transport->send(request);
  } catch (const std::exception& e) {
    diagnose(std::string("fetch/parse failed: ") + e.what());
    if (sink.refusedAsTooLarge()) {
      return {std::nullopt, "the update manifest is larger than " + std::to_string(UpdateChecker::kMaxManifestBytes / 1024) +
                                " KiB; it was not read"};
    }
    return {std::nullopt, "the update server at " + baseUrl + " could not be reached (" + e.what() + ")"};
  }
  if (sink.status() != 200) {
    diagnose("manifest HTTP " + std::to_string(sink.status()));
    return {std::nullopt, "the update server answered HTTP " + std::to_string(sink.status())};
  }
  auto read = readManifest(sink.body(), UpdateChecker::detectInstallType());
  if (auto* problem = std::get_if<ManifestProblem>(&read)) {
    diagnose(problem->diagnostic);
    return {std::nullopt, problem->reason};
  }
  auto info = std::move(std::get<std::optional<UpdateInfo>>(read));
  if (info && info->downloadUrl) {
    if (auto refused = refusedDownloadAddress(baseUrl, *info->downloadUrl)) {
      diagnose("download address refused: " + *refused);
      return {std::nullopt, *refused};
    }
  }
  return {std::move(info), std::nullopt};
}

// Manifest text in a diagnostic line is shown with its control characters
// made visible (a line of the log must not drive the terminal that shows it).
void diagnosticLine(const std::string& text) { std::cerr << "UpdateChecker: " << oneLineText(text) << std::endl; }

}  // namespace

std::shared_ptr<HttpTransport> UpdateChecker::checkTransport() { return std::make_shared<CurlHttpTransport>(); }

std::optional<UpdateInfo> UpdateChecker::checkForUpdate(const std::string& baseUrl,
                                                        std::shared_ptr<HttpTransport> transport) {
  return checkAt(baseUrl, transport, kCheckTimeout, diagnosticLine).info;
}

std::optional<UpdateInfo> UpdateChecker::checkForUpdate(LocalDb& db) { return checkForUpdate(serverBaseUrl(db)); }

UpdateCheckOutcome UpdateChecker::check(const std::string& baseUrl, std::shared_ptr<HttpTransport> transport,
                                        std::chrono::milliseconds timeout) {
  return checkAt(baseUrl, transport, timeout, [](const std::string&) {});
}

UpdateCheckOutcome UpdateChecker::check(LocalDb& db) { return check(serverBaseUrl(db)); }

std::optional<UpdateInfo> UpdateChecker::parseManifest(const std::string& text) {
  return parseManifest(text, detectInstallType());
}

std::optional<UpdateInfo> UpdateChecker::parseManifest(const std::string& text, InstallType installType) {
  auto read = readManifest(text, installType);
  if (auto* problem = std::get_if<ManifestProblem>(&read)) {
    diagnosticLine(problem->diagnostic);
    return std::nullopt;
  }
  return std::get<std::optional<UpdateInfo>>(read);
}

int UpdateChecker::compareSemver(const std::string& a, const std::string& b) {
  const ParsedSemver x = parseSemver(a), y = parseSemver(b);
  for (auto [p, q] : {std::pair{x.major, y.major}, std::pair{x.minor, y.minor}, std::pair{x.patch, y.patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  if (!x.prerelease && !y.prerelease) return 0;
  if (!x.prerelease) return 1;
  if (!y.prerelease) return -1;
  const std::u16string p = utf16(*x.prerelease), q = utf16(*y.prerelease);
  return p == q ? 0 : (p < q ? -1 : 1);
}

InstallHost InstallHost::current() {
  InstallHost host;
#if defined(_WIN32)
  host.os = Os::windows;
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  host.executablePath = std::filesystem::path(std::wstring(buffer, n)).string();
#elif defined(__APPLE__)
  host.os = Os::macos;
#else
  host.os = Os::linux;
  std::error_code ec;
  host.executablePath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
#endif
  host.fileExists = [](const std::string& path) { return std::filesystem::exists(std::filesystem::path(path)); };
  return host;
}

InstallType UpdateChecker::detectInstallType() { return detectInstallType(InstallHost::current()); }

InstallType UpdateChecker::detectInstallType(const InstallHost& host) {
  switch (host.os) {
    case InstallHost::Os::windows:
      if (host.executablePath.empty() || !host.fileExists) return InstallType::unknown;
      return detectWindowsInstallType(host.executablePath, host.fileExists);
    case InstallHost::Os::macos:
      return InstallType::macosZip;
    case InstallHost::Os::linux:
      return InstallType::linuxTarGz;
  }
  return InstallType::unknown;
}

InstallType UpdateChecker::detectWindowsInstallType(const std::string& executablePath,
                                                    const std::function<bool(const std::string&)>& fileExists) {
  try {
    const auto slash = executablePath.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : executablePath.substr(0, slash + 1);
    if (fileExists(folder + "unins000.exe")) return InstallType::windowsExe;
    const std::string path = lowered(executablePath);
    if (path.find("\\windowsapps\\") != std::string::npos || path.find("net.pellwick.corvane_") != std::string::npos) {
      return InstallType::windowsMsix;
    }
    return InstallType::windowsZip;
  } catch (const std::exception& e) {
    std::cerr << "UpdateChecker: install type detection failed: " << oneLineText(e.what()) << std::endl;
    return InstallType::unknown;
  }
}

}  // namespace corvane
