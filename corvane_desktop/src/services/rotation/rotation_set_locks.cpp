#include "services/rotation/rotation_set_locks.h"

#include <iostream>

#include "common/visible_text.h"

namespace corvane {

std::pair<std::string, std::string> RotationSetLocks::userAndSetOf(const std::string& manifestStorageKey) {
  const std::string users = "users/";
  const std::string sets = "/sets/";
  if (manifestStorageKey.rfind(users, 0) != 0) return {};
  const auto userEnd = manifestStorageKey.find('/', users.size());
  if (userEnd == std::string::npos || manifestStorageKey.compare(userEnd, sets.size(), sets) != 0) return {};
  const auto setStart = userEnd + sets.size();
  const auto setEnd = manifestStorageKey.find('/', setStart);
  if (setEnd == std::string::npos || manifestStorageKey.compare(setEnd, 11, "/manifests/") != 0) return {};
  std::string user = manifestStorageKey.substr(users.size(), userEnd - users.size());
  std::string set = manifestStorageKey.substr(setStart, setEnd - setStart);
  if (user.empty() || set.empty()) return {};
  return {std::move(user), std::move(set)};
}

RotationSetLocks::Key RotationSetLocks::keyOf(const RotationManifestEntry& entry) {
  return {entry.backend ? entry.backend->identity() : std::string(), userAndSetOf(entry.manifestStorageKey).second};
}

bool RotationSetLocks::hold(const RotationManifestEntry& entry) {
  const auto [user, set] = userAndSetOf(entry.manifestStorageKey);
  // A manifest outside the set folders shares no packs or locks with a backup.
  if (set.empty() || !entry.backend) return true;
  const Key key = keyOf(entry);
  auto found = held_.find(key);
  if (found != held_.end()) {
    if (!found->second.lock->lapsed()) return true;
    // Its writes were too far apart: a backup may have taken it for stale
    // and started, so it is taken again the way it was taken first.
    std::cerr << "DekRotationService: the lock on set " << oneLineText(set) << " lapsed; taking it again\n";
    held_.erase(found);
  }
  std::unique_ptr<StoreLock> lock = StoreLock::holdExclusive(
      *entry.backend, user, set, runId_, keepWaiting_,
      [&](const std::string& message) { std::cerr << "DekRotationService: " << oneLineText(message) << "\n"; },
      options_);
  if (!lock) return false;
  held_.emplace(key, Held{entry.backend, std::move(lock)});
  return true;
}

void RotationSetLocks::releaseAfter(const std::vector<RotationManifestEntry>& entries, std::size_t index) {
  const Key key = keyOf(entries[index]);
  for (std::size_t later = index + 1; later < entries.size(); ++later) {
    if (keyOf(entries[later]) == key) return;
  }
  held_.erase(key);  // the lock's destructor removes it
}

}  // namespace corvane
