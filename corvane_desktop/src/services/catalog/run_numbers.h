// The numbers (epoch milliseconds) that name a run's pack, index and
// manifest. Every runner skips the numbers other runs of the set have taken,
// so a run never replaces another run's objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

class BackupBackend;
class RunLogger;

// Test seam: CORVANE_TEST_RUN_START_MS pins the run's start in epoch
// milliseconds, so that tests can start runs of one set "in the same
// millisecond" from several processes. Unset or unreadable: nothing pinned.
std::optional<std::int64_t> pinnedRunStartMs();

// Adds to `stems` the decimal stems of the keys below `prefix` ending in one
// of `suffixes`: the numbers runs of the set have taken. Lists through
// `listGuarded`, so a failed listing yields what was listed.
void collectStems(BackupBackend& backend, const std::string& prefix, std::initializer_list<std::string_view> suffixes,
                  std::set<std::int64_t>& stems);

// The number naming one run's pack, index and manifest on one destination:
// the run's start, moved forward past the numbers other runs of the set took
// (two runs that start in the same millisecond, here or on another machine,
// never write over each other). Every move away from the start is logged
// "run_id moved to <n><where>: earlier names are taken".
//
// Threads: one run's thread. Memory: one entry per number found taken.
class RunNumber {
 public:
  // `where` follows the number in the log line (" on <destination>" for a
  // run over several destinations; empty otherwise).
  RunNumber(std::int64_t runStartMs, RunLogger& log, std::string where = {});

  // Lists the numbers the set's packs and indexes (below `packsPrefix`) and
  // manifests (below `manifestsPrefix`) use, and moves to the first free one
  // from the start. Exclusive creation settles races with runs that store
  // meanwhile: a name found taken then goes through skipTaken().
  void chooseFree(BackupBackend& backend, const std::string& packsPrefix, const std::string& manifestsPrefix);

  std::int64_t start() const { return start_; }
  std::int64_t value() const { return value_; }

  // The current number is used (by this run or, as a create just found,
  // another): later moves pass it.
  void markTaken() { taken_.insert(value_); }
  // markTaken(), then moves to the next free number.
  void skipTaken();

  // A run whose wall clock was set back while it ran (a clock that ran
  // ahead at boot, corrected by time synchronisation) took its start from
  // the clock that ran ahead: its point would be dated ahead of every later
  // run and of the clock itself. When the start lies more than the clock
  // tolerance (clock_tolerance.h) past the start as the clock now tells it
  // (now, less the time the run has taken by a clock that is never set),
  // the number moves back to that start (the first free number from there)
  // and the move is logged "run_id moved to <n><where>: the clock was set
  // back by <m> min while the run ran". A clock that stepped forward leaves
  // the start as it was: it was read before the step. Nothing moves while
  // a test pins the start (pinnedRunStartMs). Only the first call looks:
  // a runner calls it before it builds its manifest, which records the
  // number (`run_number`), and the store of the manifest calls it again.
  void followClockSetBack();

 private:
  void moveFrom(std::int64_t from);

  std::int64_t start_;
  std::int64_t value_;
  RunLogger& log_;
  std::string where_;
  std::set<std::int64_t> taken_;
  bool followedClock_ = false;
  std::chrono::steady_clock::time_point madeAt_ = std::chrono::steady_clock::now();
};

}  // namespace corvane
