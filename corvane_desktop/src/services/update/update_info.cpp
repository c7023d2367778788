/*
 * Turns the update records into short texts for display and logs, and inspects an address for
 * embedded credentials. These are pure functions with no shared state; UpdateInfo::toString builds
 * on installTypeName.
 */
#include "services/update/update_info.h"

namespace corvane {

// Only one leading letter is replaced, so "V9.0.0" gives "v9.0.0"; an empty version gives just
// "v".
std::string versionLabel(const std::string& version) {
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) return "v" + version.substr(1);
  return "v" + version;
}

bool hasUserInfo(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') != std::string::npos;
}

std::string installTypeName(InstallType type) {
  switch (type) {
    case InstallType::windowsExe:
      return "windowsExe";
    case InstallType::windowsMsix:
      return "windowsMsix";
    case InstallType::windowsZip:
      return "windowsZip";
    case InstallType::linuxTarGz:
      return "linuxTarGz";
    case InstallType::macosZip:
      return "macosZip";
    case InstallType::unknown:
      break;
  }
  return "unknown";
}

std::string UpdateInfo::toString() const {
  return "UpdateInfo(" + currentVersion + " → " + latestVersion + ", InstallType." + installTypeName(installType) +
         ", minViolation=" + (mandatory ? "true" : "false") + ")";
}

std::string updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::preparing:
      return "preparing";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::extracting:
      return "extracting";
    case UpdatePhase::applying:
      return "applying";
    case UpdatePhase::done:
      return "done";
    case UpdatePhase::error:
      break;
  }
  return "error";
}

}  // namespace corvane
