// A destination that fills up while a run builds its pack: the run says so
// in words the user can act on, keeps the technical line in its run log,
// writes no manifest and leaves no temporary behind.
#include <cerrno>
#include <set>

#include "services/catalog/run_pack_store.h"
#include "pack/spool_file.h"
#include "platform/paths.h"
#include "services/backup/runner_test_fixture.h"

namespace corvane::backup_testing {
namespace {

// The run's pack file on a file system with `room` bytes left: a write that
// would pass that fails as a full disk does.
class FullDisk : public NamedSpoolFile {
 public:
  FullDisk(std::unique_ptr<NamedSpoolFile> real, std::uint64_t room) : real_(std::move(real)), room_(room) {}
  void writeAt(std::uint64_t offset, ByteSpan data) override {
    check(offset + data.size());
    real_->writeAt(offset, data);
  }
  void writeAt(std::uint64_t offset, std::span<const ByteSpan> pieces) override {
    std::uint64_t end = offset;
    for (const ByteSpan& p : pieces) end += p.size();
    check(end);
    real_->writeAt(offset, pieces);
  }
  void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override { real_->readAt(offset, out); }
  void truncate(std::uint64_t size) override { real_->truncate(size); }
  const fs::path& path() const override { return real_->path(); }

 private:
  void check(std::uint64_t end) const {
    if (end > room_) throw FileSystemError("write", real_->path().string(), ENOSPC);
  }
  std::unique_ptr<NamedSpoolFile> real_;
  std::uint64_t room_;
};

class FullDestinationTest : public RunnerTest {
 protected:
  std::vector<std::string> temporariesBelow(const fs::path& root) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos || name.ends_with(".spool") || name.ends_with(".pack")) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }
};

TEST_F(FullDestinationTest, AFullDiskUnderThePackStopsTheRunWithAPlainMessageAndACleanStore) {
  for (int i = 0; i < 12; ++i) writeBytes(data_ / ("f" + std::to_string(i) + ".bin"), patternBytes(20000 + i, i + 1));
  struct Case {
    const char* name;
    bool packAtDestination;  // a folder destination builds the pack in place; others in the spool folder
    std::string leads;
  };
  const fs::path packsFolder = dest_ / "users" / kUser / "sets" / kSetId / "packs";
  const std::vector<Case> cases = {
      {"at the destination", true, "The destination ran out of space (" + packsFolder.string() + "): "},
      {"in the spool folder", false, "This computer ran out of space for the backup's pack file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealBackupRunnerOptions options;
    options.keys = keys_.get();
    options.packWriter.writer.spoolFolder = scratch_.root() / "spool";
    fs::create_directories(options.packWriter.writer.spoolFolder);
    options.packWriter.writer.openPackFile = [](const fs::path& path) -> std::unique_ptr<NamedSpoolFile> {
      return std::make_unique<FullDisk>(openNamedSpoolFile(path), 64 * 1024);
    };
    std::shared_ptr<BackupBackend> backend = c.packAtDestination
                                                 ? std::shared_ptr<BackupBackend>(std::make_shared<LocalBackend>(dest_, "Local Folder"))
                                                 : std::shared_ptr<BackupBackend>(backend_);
    const fs::path logs = paths::userDataDir() / "diagnostic-runs";
    std::set<fs::path> logsBefore;
    if (fs::exists(logs)) {
      for (const auto& e : fs::directory_iterator(logs)) logsBefore.insert(e.path());
    }
    RealBackupRunner runner(makeSet({data_.string()}), kUser, backend, options);
    ::testing::internal::CaptureStderr();
    std::optional<std::string> refusal;
    try {
      runner.run({}, 4, std::nullopt);
    } catch (const OutOfSpaceError& e) {
      refusal = e.what();
    }
    // The full disk is said once, in words, however many bodies it failed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = err.find("PackWriterIsolate: append failed"); at != std::string::npos;
         at = err.find("PackWriterIsolate: append failed", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("the destination's disk is full"), std::string::npos) << err;
    if (!refusal) {
      ADD_FAILURE() << "the run succeeded on a full disk";
    } else {
      const std::string message = *refusal;
      EXPECT_EQ(message.rfind(c.leads, 0), 0u) << message;
      // The room the pack and its index needed: every body, the header and
      // a record of 48 bytes per chunk.
      const std::int64_t needed = std::stoll(message.substr(c.leads.size()));
      EXPECT_GT(needed, 12 * 20000 + 16 + 16 + 12 * 48) << message;
      EXPECT_NE(message.find(" bytes needed"), std::string::npos);
      EXPECT_EQ(message.find("PackWriterIsolate"), std::string::npos);
    }
    EXPECT_TRUE(keysUnder("manifests").empty());
    EXPECT_TRUE(keysUnder("packs").empty());
    EXPECT_EQ(temporariesBelow(dest_), std::vector<std::string>{});
    EXPECT_EQ(temporariesBelow(options.packWriter.writer.spoolFolder), std::vector<std::string>{});
    // The technical line stays in the run log.
    std::string logText;
    for (const auto& e : fs::directory_iterator(logs)) {
      if (logsBefore.count(e.path())) continue;
      const Bytes bytes = readBytes(e.path());
      logText.append(bytes.begin(), bytes.end());
    }
    EXPECT_NE(logText.find("append errors — refusing to write manifest pointing at incomplete pack"), std::string::npos);
    EXPECT_NE(logText.find("No space left on device"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::backup_testing
