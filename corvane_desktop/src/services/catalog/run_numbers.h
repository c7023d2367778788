// The numbers (epoch milliseconds) that name a run's pack, index and
// manifest. Every runner skips the numbers other runs of the set have taken,
// so a run never replaces another run's objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

class BackupBackend;

// Test seam: CORVANE_TEST_RUN_START_MS pins the run's start in epoch
// milliseconds, so that tests can start runs of one set "in the same
// millisecond" from several processes. Unset or unreadable: nothing pinned.
std::optional<std::int64_t> pinnedRunStartMs();

// Adds to `stems` the decimal stems of the keys below `prefix` ending in one
// of `suffixes`: the numbers runs of the set have taken. Lists through
// `listGuarded`, so a failed listing yields what was listed.
void collectStems(BackupBackend& backend, const std::string& prefix, std::initializer_list<std::string_view> suffixes,
                  std::set<std::int64_t>& stems);

}  // namespace corvane
