/*
 * Keeps the number that names a run's objects clear of the numbers already used. collectStems()
 * reads the used numbers out of listed keys, and moveFrom() walks upward from a given number to
 * the first one not among them. chooseFree() starts that walk at the run's start and skipTaken()
 * just past the current number, while followClockSetBack() may move both start and number back.
 */
#include "services/catalog/run_numbers.h"

#include <cstdlib>
#include <exception>

#include "common/clock_tolerance.h"
#include "common/time_format.h"
#include "runtime/run_log.h"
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
      // Keeps the length below from wrapping around when prefix and suffix together are as long as
      // the key or longer.
      if (key.size() <= prefix.size() + suffix.size() || !key.ends_with(suffix)) continue;
      // With prefix "p/" and suffix ".pack", "p/17.pack" gives "17".
      const std::string stem = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
      // Any 18 digits fit in 64 bits, so std::stoll cannot raise here. Keys in deeper folders drop
      // out through their slash.
      if (stem.empty() || stem.size() > 18 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
      stems.insert(std::stoll(stem));
    }
  }
}

RunNumber::RunNumber(std::int64_t runStartMs, RunLogger& log, std::string where)
    : start_(runStartMs), value_(runStartMs), log_(log), where_(std::move(where)) {}

void RunNumber::chooseFree(BackupBackend& backend, const std::string& packsPrefix,
                           const std::string& manifestsPrefix) {
  collectStems(backend, packsPrefix, {".pack", ".idx"}, taken_);
  collectStems(backend, manifestsPrefix, {".json"}, taken_);
  moveFrom(start_);
}

void RunNumber::skipTaken() {
  markTaken();
  moveFrom(value_ + 1);
}

void RunNumber::followClockSetBack() {
  // Once per run: the manifest records the number it was built under.
  if (followedClock_) return;
  followedClock_ = true;
  if (pinnedRunStartMs()) return;
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - madeAt_);
  // A run named 10:00 that has run 5 minutes when the clock reads 09:35 gets 09:30 here, so it is
  // 30 minutes ahead.
  const std::int64_t startNow = epochMillis(std::chrono::system_clock::now()) - ran.count();
  const std::int64_t ahead = start_ - startNow;
  if (ahead <= std::chrono::duration_cast<std::chrono::milliseconds>(kClockAheadTolerance).count()) return;
  // The start moves too, since moveFrom() compares against it to decide whether a move is logged.
  start_ = startNow;
  value_ = startNow;
  while (taken_.count(value_) != 0) ++value_;
  log_.info("run_id moved to " + std::to_string(value_) + where_ + ": the clock was set back by " +
            std::to_string(ahead / 60000) + " min while the run ran");
}

void RunNumber::moveFrom(std::int64_t from) {
  value_ = from;
  while (taken_.count(value_) != 0) ++value_;
  if (value_ != start_) log_.info("run_id moved to " + std::to_string(value_) + where_ + ": earlier names are taken");
}

}  // namespace corvane
