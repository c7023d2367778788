#include "services/catalog/run_pack_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "models/scratch_env_test_fixture.h"
#include "platform/installation_id.h"
#include "platform/process_liveness.h"
#include "services/catalog/catalog_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Above any process id the kernel hands out (pid_max is at most 2^22).
constexpr const char* kNoSuchPid = "999999999";

void touch(const fs::path& file) { std::ofstream(file) << "spooled"; }

class RunPackFileTest : public testing::ScratchEnvTest {};

// This process as its spools name it: "<pid>@<start>.<installation and boot digits>".
std::string thisOwner() {
  return std::to_string(::getpid()) + "@" + std::to_string(processStartTime(::getpid()).value_or(0)) + "." +
         holderDigits();
}

TEST_F(RunPackFileTest, NamesTheRunsSpoolAfterRemovingThoseOfRunsThatDied) {
  (void)installationId();  // this machine's agent has its installation id
  const fs::path folder = scratch() / "spool";
  fs::create_directories(folder);
  const std::string me = std::to_string(::getpid());
  const std::uint64_t myStart = processStartTime(::getpid()).value_or(0);
  ASSERT_NE(myStart, 0u);
  const fs::path dead = folder / ("corvane-pack-17-" + std::string(kNoSuchPid) + "-1.spool");
  const fs::path live = folder / ("corvane-pack-17-" + me + "-1.spool");
  const fs::path liveWithStart = folder / ("corvane-pack-17-" + thisOwner() + "-2.spool");
  // A run that died, whose pid this process has now.
  const fs::path pidReused = folder / ("corvane-pack-17-" + me + "@" + std::to_string(myStart + 1) + "-4.spool");
  const fs::path otherKind = folder / ("corvane-sqlpack-17-" + std::string(kNoSuchPid) + "-0.spool");
  // This installation's, its process gone; and another installation's (a
  // container sharing the folder) whose pid names no process here.
  const std::string digits = holderDigits();
  std::string otherInstallation = digits;
  otherInstallation[0] = otherInstallation[0] == '9' ? '0' : static_cast<char>(otherInstallation[0] + 1);
  const fs::path deadHere =
      folder / ("corvane-pack-17-" + std::string(kNoSuchPid) + "@" + std::to_string(myStart) + "." + digits + "-5.spool");
  const fs::path elsewhere = folder / ("corvane-pack-17-" + std::string(kNoSuchPid) + "@" + std::to_string(myStart) +
                                       "." + otherInstallation + "-6.spool");
  for (const fs::path& f : {dead, live, liveWithStart, pidReused, otherKind, deadHere, elsewhere}) touch(f);

  EXPECT_EQ(runSpoolFile(folder, "corvane-pack-", 1700000000000, std::string("3")),
            folder / ("corvane-pack-1700000000000-" + thisOwner() + "-3.spool"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(pidReused));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(liveWithStart));
  EXPECT_TRUE(fs::exists(otherKind));
  EXPECT_FALSE(fs::exists(deadHere));
  EXPECT_TRUE(fs::exists(elsewhere));

  // Without a tag, two spools of one run in one millisecond still differ.
  EXPECT_NE(runSpoolFile(folder, "corvane-manifest-", 5), runSpoolFile(folder, "corvane-manifest-", 5));
}

TEST_F(RunPackFileTest, ThePackIsBuiltWhereTheDestinationTakesItElseInTheSpoolFolder) {
  PackWriterIsolateOptions options;
  options.writer.spoolFolder = scratch() / "spool";
  fs::create_directories(options.writer.spoolFolder);

  LocalBackend folderDestination(scratch() / "dest", "Folder");
  const fs::path staged = withRunPackFile(options, folderDestination, "p/1.pack", 1).writer.packFile;
  // Beside the object, under a temporary name listings skip.
  EXPECT_EQ(staged.parent_path(), scratch() / "dest" / "p");
  EXPECT_TRUE(staged.filename().string().starts_with("1.pack.tmp-")) << staged;

  testing::ScriptedBackend noStaging(scratch() / "other");
  EXPECT_EQ(withRunPackFile(options, noStaging, "p/1.pack", 1, "corvane-sqlpack-", std::string("2")).writer.packFile,
            options.writer.spoolFolder / ("corvane-sqlpack-1-" + thisOwner() + "-2.spool"));

  options.writer.packFile = scratch() / "chosen.pack";
  EXPECT_EQ(withRunPackFile(options, folderDestination, "p/1.pack", 1).writer.packFile, scratch() / "chosen.pack");
}

}  // namespace
}  // namespace corvane
