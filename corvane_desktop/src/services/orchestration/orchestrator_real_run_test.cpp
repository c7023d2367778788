// A real file set through the orchestrator on the real loop and executor:
// two folder destinations, retention and chunk collection after each run,
// then each destination's newest restore point restored byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/bytes.h"
#include "services/orchestration/backup_orchestrator.h"
#include "services/orchestration/orchestration_test_fixture.h"
#include "services/restore/real_restore_runner.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "services/storage/local_backend.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::map<std::string, std::string> filesBelow(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

class OrchestratorRealRunTest : public OrchestrationTest {};

TEST_F(OrchestratorRealRunTest, AFileSetToTwoFoldersIsPrunedCollectedAndRestoresByteIdentical) {
  const fs::path source = scratch() / "source" / "Docs";
  writeFile(source / "a.txt", "first version of a");
  writeFile(source / "gone.bin", std::string(200000, 'g'));
  writeFile(source / "sub" / "b.txt", "bee");
  const std::string d1 = folder("dest1"), d2 = folder("dest2");
  BackupSet set({.id = "s1", .name = "Docs", .typeMetadata = Json{{"retain_versions", 1}},
                 .includePaths = {source.string()},
                 .destinations = {DestinationConfig(BackupDestination::localPc, d1),
                                  DestinationConfig(BackupDestination::localPc, d2)}});
  db_.saveBackupSet(set);

  const RunnerFactory runners = defaultRunnerFactory();
  runtime::ThreadExecutor executor(4);
  runtime::ThreadLoop loop;
  OrchestratorOptions options;
  options.leaseOwner = "gui-" + std::to_string(::getpid());
  // Packs are collected only once older than the grace period: look from
  // two days ahead so the first run's pack counts as old.
  options.gcOptions.now = std::chrono::system_clock::now() + std::chrono::hours(48);
  std::vector<std::string> notes;
  OrchestratorSeams hooks;
  hooks.notify = [&](RunNotice, const std::string& title, const std::string& body) {
    notes.push_back(title + " | " + body);
  };
  BackupOrchestrator orchestrator(loop, runtime::SystemClock::instance(), executor, db_, runners, nullptr, options,
                                  hooks);

  auto runOnce = [&] {
    std::optional<RunOutcome> outcome;
    orchestrator.runBackup(set, {}, [&](const RunOutcome& o) { outcome = o; });
    loop.runUntil([&] { return outcome.has_value(); });
    return *outcome;
  };
  RunOutcome first = runOnce();
  ASSERT_TRUE(first.succeeded()) << first.job.errorMessage().value_or("");
  // Nothing of the first run is left in the second: once its manifest is
  // pruned, its pack is referenced by none.
  fs::remove(source / "gone.bin");
  writeFile(source / "a.txt", "second version of a, longer");
  writeFile(source / "sub" / "b.txt", "bee, changed");
  RunOutcome second = runOnce();
  ASSERT_TRUE(second.succeeded()) << second.job.errorMessage().value_or("");
  ASSERT_TRUE(second.run);
  for (const DestinationRun& d : second.run->destinations) {
    ASSERT_TRUE(d.cleanup && d.cleanup->prune && d.cleanup->gc) << d.label;
    EXPECT_EQ(d.cleanup->prune->deleted, 1) << d.label;
    EXPECT_EQ(d.cleanup->gc->packsDeleted, 1) << d.label;
  }
  EXPECT_EQ(notes.back(), "Backup Completed | Docs: 2 files uploaded");

  const auto jobs = db_.getBackupJobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const BackupJob& job : jobs) EXPECT_EQ(job.status(), "completed");
  EXPECT_EQ(storedSet("s1")->lastRunStatus().value_or(""), "completed");
  EXPECT_TRUE(db_.db().query("SELECT * FROM scheduler_locks").empty());

  RealRestoreRunner restorer(AppSettings().storagePrefixId(), {set});
  const auto points = restorer.listManifests();
  ASSERT_EQ(points.size(), 2u);  // one per destination after retention
  for (const ManifestInfo& point : points) {
    ASSERT_TRUE(point.destinationIndex);
    const fs::path target = scratch() / ("restored-" + std::to_string(*point.destinationIndex));
    FileRestoreResult r = restorer.restore(target.string(), point, {}, RealRestoreRunner::buildTree(point).allFiles());
    ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    std::map<std::string, std::string> restored;
    for (const auto& [path, content] : filesBelow(target)) restored[path.substr(path.find('/') + 1)] = content;
    EXPECT_EQ(restored, filesBelow(source)) << "destination " << *point.destinationIndex;
  }

  // A run that finds nothing changed stored nothing, and says so.
  RunOutcome unchanged = runOnce();
  ASSERT_TRUE(unchanged.succeeded()) << unchanged.job.errorMessage().value_or("");
  EXPECT_EQ(notes.back(), "Backup Completed | Docs: 0 files uploaded, 2 unchanged");
}

// Hears the runner's progress on its threads, noting for each report whether
// the destination holds the run's pack yet.
class ProgressRecorder : public SetRunObserver {
 public:
  explicit ProgressRecorder(fs::path destination) : destination_(std::move(destination)) {}
  struct Heard {
    RunnerProgress p;
    bool packStored = false;
  };
  void progress(std::size_t, std::size_t, const RunnerProgress& p) override {
    std::lock_guard lock(mu_);
    heard.push_back({p, packStored()});
  }
  std::vector<Heard> heard;

 private:
  bool packStored() const {
    // The runner's files come and go meanwhile: a vanished entry is no pack.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(destination_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->path().extension() == ".pack" && it->is_regular_file(typeError)) return true;
    }
    return false;
  }
  fs::path destination_;
  std::mutex mu_;
};

TEST_F(OrchestratorRealRunTest, AThrottledRunsProgressFollowsTheBytesStoredAndItsElapsedTimeGrows) {
  // 2.5 MB that does not compress, under a limit of 1,000,000 bytes a second
  // (the first second's worth passes at once): the pack takes about 1.5 s.
  constexpr std::int64_t kRate = 1000000;
  const fs::path source = scratch() / "source" / "Media";
  std::string big(2500000, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  writeFile(source / "big.bin", big);
  const fs::path destination = folder("dest");
  BackupSet set({.id = "s1", .name = "Media", .includePaths = {source.string()},
                 .destinations = {DestinationConfig(BackupDestination::localPc, destination.string())},
                 .bandwidthLimitKbps = kRate / 125});
  db_.saveBackupSet(set);

  const RunnerFactory runners = defaultRunnerFactory();
  runtime::ThreadExecutor executor(4);
  runtime::ThreadLoop loop;
  OrchestratorOptions options;
  options.leaseOwner = "gui-" + std::to_string(::getpid());
  ProgressRecorder recorder(destination);
  std::vector<double> livePercents;
  OrchestratorSeams hooks;
  hooks.observer = &recorder;
  BackupOrchestrator* self = nullptr;
  hooks.changed = [&] {
    for (const BackupJob& job : self->activeJobs()) livePercents.push_back(job.progressPercent());
  };
  BackupOrchestrator orchestrator(loop, runtime::SystemClock::instance(), executor, db_, runners, nullptr, options,
                                  hooks);
  self = &orchestrator;
  std::optional<RunOutcome> outcome;
  orchestrator.runBackup(set, {}, [&](const RunOutcome& o) { outcome = o; });
  loop.runUntil([&] { return outcome.has_value(); });
  ASSERT_TRUE(outcome->succeeded()) << outcome->job.errorMessage().value_or("");
  EXPECT_EQ(outcome->job.progressPercent(), 100.0);

  const std::vector<ProgressRecorder::Heard>& heard = recorder.heard;
  ASSERT_FALSE(heard.empty());
  std::set<std::int64_t> storedWhileSending;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const RunnerProgress& p = heard[i].p;
    SCOPED_TRACE("report " + std::to_string(i) + " " + p.phase + " " + std::to_string(p.bytesProcessed));
    if (i > 0) {
      // Counted from the run's start in every phase: never backwards.
      EXPECT_GE(p.elapsedMs, heard[i - 1].p.elapsedMs);
      if (p.phase != "scanning" && heard[i - 1].p.phase != "scanning") {
        EXPECT_GE(p.bytesProcessed, heard[i - 1].p.bytesProcessed);
        EXPECT_GE(p.bytesUploaded, heard[i - 1].p.bytesUploaded);
      }
    }
    if (p.phase == "scanning") continue;
    // Every byte counted only once the destination holds the pack.
    if (p.totalBytes > 0 && p.bytesProcessed >= p.totalBytes) EXPECT_TRUE(heard[i].packStored);
    if (p.bytesProcessed > 0 && p.bytesProcessed < p.totalBytes) storedWhileSending.insert(p.bytesProcessed);
  }
  EXPECT_GE(storedWhileSending.size(), 3u) << "the percentage grows while the pack is sent";
  const RunnerProgress& last = heard.back().p;
  EXPECT_EQ(last.phase, "finalizing");
  EXPECT_EQ(last.bytesProcessed, last.totalBytes);
  EXPECT_GE(last.elapsedMs, 1000) << "the limit held the pack for over a second";
  // The rate is the destination's, not the disk's.
  for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
    if (it->p.phase != "uploading") continue;
    EXPECT_GT(it->p.speed, 0);
    EXPECT_LE(it->p.speed, 2 * kRate);
    break;
  }
  ASSERT_FALSE(livePercents.empty());
  for (double percent : livePercents) EXPECT_LT(percent, 100.0) << "100 % only when the run is done";
}

}  // namespace
}  // namespace corvane::testing
