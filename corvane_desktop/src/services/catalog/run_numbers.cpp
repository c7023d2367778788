#include "services/catalog/run_numbers.h"

#include <cstdlib>
#include <exception>

#include "services/storage/backup_backend.h"

namespace corvane {

std::optional<std::int64_t> pinnedRunStartMs() {
  const char* pinned = std::getenv("CORVANE_TEST_RUN_START_MS");
  if (!pinned || !*pinned) return std::nullopt;
  try {
    return std::stoll(pinned);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void collectStems(BackupBackend& backend, const std::string& prefix, std::initializer_list<std::string_view> suffixes,
                  std::set<std::int64_t>& stems) {
  for (const std::string& key : backend.listGuarded(prefix).keys) {
    for (std::string_view suffix : suffixes) {
      if (key.size() <= prefix.size() + suffix.size() || !key.ends_with(suffix)) continue;
      const std::string stem = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
      if (stem.empty() || stem.size() > 18 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
      stems.insert(std::stoll(stem));
    }
  }
}

}  // namespace corvane
