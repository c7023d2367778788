#include "services/housekeeping/retention_pruner.h"

#include <algorithm>
#include <exception>

#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/store_keys.h"

namespace corvane {

namespace {

std::string errorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

}  // namespace

std::string PruneResult::toString() const {
  std::string text = "PruneResult(total=" + std::to_string(total) + ", kept=" + std::to_string(kept) +
                     ", deleted=" + std::to_string(deleted);
  if (error) text += ", error=" + *error;
  return text + ")";
}

PruneResult RetentionPruner::pruneManifests(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                                            const std::string& userId) {
  const std::string prefix = manifestsPrefix(userId, setId);
  PruneResult result;
  if (retain < 1) return result;

  KeyListing listing = backend.listGuarded(prefix);
  if (!listing.complete) {
    std::string detail = listing.detail.empty() ? errorText(listing.error) : listing.detail;
    logHousekeeping("RetentionPruner: list failed for " + prefix + ": " + detail);
    result.error = "list failed for " + prefix + ": " + detail;
    return result;
  }

  std::vector<std::string> keys;
  for (auto& key : listing.keys) {
    if (endsWith(key, ".json")) keys.push_back(std::move(key));
  }
  // Oldest first, in the order restore points are listed (a point of a
  // clock that ran ahead counts as older than every other).
  const std::int64_t nowMs = epochMillis(std::chrono::system_clock::now());
  std::sort(keys.begin(), keys.end(),
            [nowMs](const std::string& a, const std::string& b) { return newerManifestKey(b, a, nowMs); });
  const auto n = static_cast<std::int64_t>(keys.size());
  result.total = n;
  result.kept = n;
  if (n <= retain) return result;

  const std::int64_t selected = n - retain;
  std::int64_t failures = 0;
  for (std::int64_t i = 0; i < selected; ++i) {
    const std::string& key = keys[static_cast<std::size_t>(i)];
    bool ok = false;
    try {
      ok = backend.remove(key);
    } catch (const std::exception& e) {
      logHousekeeping("RetentionPruner: delete(" + key + ") threw: " + e.what());
    }
    if (ok) {
      result.deletedKeys.push_back(key);
    } else {
      ++failures;
    }
  }
  result.kept = n - selected;
  result.deleted = static_cast<std::int64_t>(result.deletedKeys.size());
  if (failures > 0) {
    logHousekeeping("RetentionPruner: pruned " + std::to_string(result.deleted) + " of " + std::to_string(selected) +
                    " stale manifests; kept " + std::to_string(result.kept) + " of " + std::to_string(n) +
                    " (retain=" + std::to_string(retain) + "); " + std::to_string(failures) + " failures");
    result.error = std::to_string(failures) + " of " + std::to_string(selected) + " deletes failed";
  }
  return result;
}

}  // namespace corvane
