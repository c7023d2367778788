/*
 * Supplies the server restore pages with functions that act on the real machine.
 * machineServerRestoreSeams() fills a struct with lambdas that capture nothing, so they share no
 * state and each call builds its own runner or HostFs.
 */
#include "ui/screens/server_restore/server_restore_seams.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "winhost/host_fs.h"

namespace corvane::ui {

namespace {

std::string lowered(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

ServerRestoreSeams machineServerRestoreSeams() {
  ServerRestoreSeams p;
  p.runSystemState = [](const ManifestInfo& point, const CancellationToken& token,
                        const std::function<void(const SystemStateRestoreProgress&)>& onProgress) {
    return SystemStateRestoreRunner(point).restore(token, onProgress);
  };
  p.runHyperv = [](const ManifestInfo& point, const std::string& targetFolder, const std::set<std::string>& vmNames,
                   bool replaceExisting, const CancellationToken& token,
                   const std::function<void(const HypervRestoreProgress&)>& onProgress) {
    HypervRestoreOptions options;
    options.replaceExisting = replaceExisting;
    return HypervRestoreRunner(point, targetFolder, nullptr, options).restore(vmNames, token, onProgress);
  };
  p.runBmr = [](const ManifestInfo& point, const std::string& targetFolder, const CancellationToken& token,
                const std::function<void(const BmrRestoreProgress&)>& onProgress) {
    return BmrRestoreRunner(point, targetFolder).restore(token, onProgress);
  };
  // A runner per call: the host's drive map is read when one is made.
  p.runProcess = [](const ProcessRequest& request) { return RealProcessRunner().run(request); };
  // Answers with the caller's own spelling, not the mapped path, in the order given, so results
  // can be matched against the request.
  p.existingPaths = [](const std::vector<std::string>& paths) {
    const HostFs fs;
    std::vector<std::string> out;
    for (const std::string& path : paths) {
      struct stat st{};
      // lstat does not follow links, so a link whose target is gone still counts as existing.
      if (::lstat(fs.map(path).c_str(), &st) == 0) out.push_back(path);
    }
    return out;
  };
  p.holdsImageTree = [](const std::string& folder) {
    const HostFs fs;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing; the loop ends
    // and the answer is false. Only direct entries are looked at, not subfolders.
    for (std::filesystem::directory_iterator it(fs.map(folder), ec), end; !ec && it != end; it.increment(ec)) {
      if (lowered(it->path().filename().string()) == "windowsimagebackup") return true;
    }
    return false;
  };
  return p;
}

}  // namespace corvane::ui
