#pragma once
// Shared pieces of the simulated wbadmin's verbs (wbadmin_sim.cpp).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wbadmin_sim.h"

namespace corvane::wsbsim::detail {

inline constexpr const char* kBanner =
    "wbadmin 1.0 - Backup command-line tool\r\n(C) Copyright Microsoft Corporation. All rights reserved.\r\n\r\n";

// Options by lower-cased name ("backuptarget"), flags with empty values.
struct Options {
  std::map<std::string, std::string> values;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// A resolved -backupTarget.
struct Target {
  std::string display;          // as given
  std::filesystem::path root;   // the host folder wbadmin writes below
  std::optional<std::string> letter;  // for a volume (letter or GUID path)
  bool isVolumeRoot = false;
};

std::string lower(std::string s);
std::string crlf(const std::vector<std::string>& lines);
ToolAnswer fail(int code, const std::string& message);

// Resolves the target, or a refusal text.
std::optional<Target> resolveTarget(const std::string& text, const WbadminHost& host, std::string& refusal);
const SimVolume* volumeOf(const WbadminHost& host, const std::string& letter);

// backups.json and reboot.json under the state folder, read and replaced
// under an flock of <stateDir>/wsb.lock.
nlohmann::json loadState(const WbadminHost& host, const std::string& name, nlohmann::json fallback);
void saveState(const WbadminHost& host, const std::string& name, const nlohmann::json& value);

struct StateLock {
  explicit StateLock(const std::filesystem::path& stateDir);
  ~StateLock();
  int fd = -1;
};

// Digests of every regular file below `root`, keyed by path relative to it.
std::map<std::string, std::string> digestTree(const std::filesystem::path& root);
nlohmann::json folderFacts(const std::filesystem::path& folder);

ToolAnswer startBackup(const Options& o, const WbadminHost& host, bool systemState);
ToolAnswer startSystemStateRecovery(const Options& o, const WbadminHost& host);
ToolAnswer getVersions(const Options& o, const WbadminHost& host);

}  // namespace corvane::wsbsim::detail
