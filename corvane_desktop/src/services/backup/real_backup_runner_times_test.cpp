// A restore point's times are the run's: its completion time is taken when
// its manifest is written, after the pack and the index are stored, however
// long the store of the pack takes (here held back by an upload limit).
#include <sys/stat.h>

#include <random>

#include "services/backup/runner_test_fixture.h"

namespace corvane::backup_testing {
namespace {

std::chrono::system_clock::time_point modifiedAt(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

TEST_F(RunnerTest, TheManifestsCompletionTimeFollowsTheStoredPackAndIndex) {
  const fs::path root = data_ / "Docs";
  std::mt19937 random(11);
  std::string bytes(600 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  writeFile(root / "big.bin", bytes);

  // 200 KB/s with a bucket of one second: the pack's store waits about two seconds.
  auto local = std::make_shared<LocalBackend>(dest_, "Local Folder");
  local->setUploadLimiter(std::make_shared<RateLimiter>(200'000));
  RealBackupRunnerOptions options;
  options.keys = keys_.get();
  options.packWriter.writer.spoolFolder = scratch_.root();
  RealBackupRunner runner(makeSet({root.string()}), kUser, local, options);
  const RunnerResult result = runner.run({}, 2);
  ASSERT_TRUE(result.success) << result.errorMessage.value_or("");

  const Json manifest = readManifest(result.manifestKey);
  const std::optional<IsoTime> completed = IsoTime::parse(manifest["completed_at"].get<std::string>());
  const std::optional<IsoTime> started = IsoTime::parse(manifest["started_at"].get<std::string>());
  ASSERT_TRUE(completed && started);
  std::vector<std::string> indexes;
  for (const std::string& key : keysUnder("packs"))
    if (key.ends_with(".idx")) indexes.push_back(key);
  ASSERT_EQ(indexes.size(), 1u);
  // The index is stored after the pack; the manifest's time is not before it
  // (the file times have finer steps than the manifest's milliseconds).
  const auto indexStored = modifiedAt(dest_ / indexes.front());
  EXPECT_GE(completed->time, std::chrono::floor<std::chrono::milliseconds>(indexStored))
      << manifest["completed_at"] << " is before the index was stored";
  EXPECT_GE(completed->time - started->time, std::chrono::seconds(1)) << "the paced store is part of the run";
  EXPECT_LE(completed->time, result.completedAt.time);
}

}  // namespace
}  // namespace corvane::backup_testing
