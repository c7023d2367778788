// A restore killed while it writes a file leaves a partial file beside it;
// the next restore into the same folder removes it (its process is gone on
// this machine) and restores the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/installation_id.h"
#include "services/restore/restore_target_folder.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::RestoreTest;

std::vector<std::string> partialsBelow(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().find(".corvane-restore-") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(RestoreTest, APartialLeftByAKilledRestoreIsRemovedByTheNextRestore) {
  writeBackup(dest1_, 1767300000000, {{"Docs/a.txt", toBytes("alpha")}, {"Docs/sub/b.txt", toBytes("beta")}}, false);
  const fs::path out = scratch_.root() / "out";
  fs::create_directories(out / "Docs" / "sub");
  // This machine's agent has its installation id (any of its processes made
  // it), which the restore's temporary names carry.
  (void)installationId();

  // A restore process that dies while it writes Docs/sub/b.txt.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RestoreTargetFolder target(out);
    target.writeFileStreamed({"Docs", "sub", "b.txt"}, [](ByteSink& sink) {
      sink.write(toBytes("half of b"));
      for (;;) ::pause();
      return true;
    });
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (partialsBelow(out).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(partialsBelow(out).size(), 1u) << "the killed restore left no partial file";

  auto [point, from] = newestRestorePoint();
  FileRestoreResult r =
      runner().restore(out.string(), point, nullptr, RealRestoreRunner::buildTree(point).allFiles(), std::nullopt, from);
  EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs/sub/b.txt")), "beta");
  EXPECT_EQ(partialsBelow(out), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane
