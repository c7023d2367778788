// Round trips through the real file backup: stores made by RealBackupRunner
// from a tree on disk, listed and restored by RealRestoreRunner into a folder
// and into a zip, compared byte for byte with the tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "services/backup/real_backup_runner.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::patternBytes;
using testing_support::readZip;
using testing_support::RestoreTest;

void writeSource(const fs::path& path, const Bytes& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Every regular file below `root`: path relative to root (with "/") → bytes.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().lexically_relative(root).generic_string()] = *readFileIfExists(entry.path());
  }
  return files;
}

// Compared name by name, so a failure names the file instead of printing
// two maps of bytes.
void expectSameFiles(const std::map<std::string, Bytes>& expected, const std::map<std::string, Bytes>& actual) {
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [name, content] : expected) {
    auto it = actual.find(name);
    ASSERT_NE(it, actual.end()) << "missing " << name;
    EXPECT_TRUE(it->second == content) << "differs: " << name;
  }
}

class BackupRoundTripTest : public RestoreTest {
 protected:
  BackupRoundTripTest() { source_ = scratch_.root() / "source" / "Docs"; }

  // Empty, the 5 MiB edge (when `large`), names with spaces and non-ASCII
  // letters, two files of one content, and many small files in a few dozen
  // folders.
  void writeTree(int smallFiles, bool large = false) {
    writeSource(source_ / "empty.txt", {});
    if (large) {
      writeSource(source_ / "five-mib.bin", patternBytes(5 * 1024 * 1024, 1));
      writeSource(source_ / "five-mib-plus-one.bin", patternBytes(5 * 1024 * 1024 + 1, 2));
    }
    writeSource(source_ / "with spaces" / "a file name.txt", toBytes("spaces"));
    writeSource(source_ / "Ünïcödé ✓" / "日本語 ファイル.txt", toBytes("non-ascii"));
    writeSource(source_ / "same content.txt", toBytes("spaces"));
    for (int i = 0; i < smallFiles; ++i) {
      writeSource(source_ / "many" / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"),
                  toBytes("small file " + std::to_string(i)));
    }
  }

  BackupSet backupSet(std::vector<fs::path> destinations) const {
    std::vector<DestinationConfig> configs;
    for (const auto& d : destinations) configs.emplace_back(BackupDestination::localPc, d.string());
    return BackupSet({.id = "s1", .name = "Docs", .includePaths = {source_.string()}, .destinations = configs});
  }

  // One run of the real file backup of the tree to `destination`.
  RunnerResult backUp(const BackupSet& set, const fs::path& destination, int parallelism = 4) {
    RealBackupRunnerOptions options;
    options.keys = keys_.get();
    options.packWriter.writer.spoolFolder = scratch_.root();
    RealBackupRunner backup(set, "u1", std::make_shared<LocalBackend>(destination, "Local PC"), options);
    RunnerResult result = backup.run({}, parallelism);
    EXPECT_TRUE(result.success) << result.errorMessage.value_or("");
    EXPECT_FALSE(result.manifestKey.empty());
    return result;
  }

  RealRestoreRunner restorer(const BackupSet& set) const { return RealRestoreRunner("u1", {set}, options_); }

  // Restores every file of the restore point into a folder and a zip, and
  // checks both against the source tree.
  void expectRestoresTree(const BackupSet& set, const ManifestInfo& point, const std::string& label) {
    SCOPED_TRACE(label);
    expectRestoresToFolder(set, point, label);
    const std::map<std::string, Bytes> expected = snapshot(source_);
    const auto selection = RealRestoreRunner::buildTree(point).allFiles();

    const fs::path zipPath = scratch_.root() / ("out-" + label + ".zip");
    FileRestoreResult z = restorer(set).restoreToZip(std::nullopt, point, nullptr, selection, zipPath.string());
    EXPECT_TRUE(z.success) << (z.errors.empty() ? "" : z.errors.front());
    std::map<std::string, Bytes> inZip;
    for (auto& [name, content] : readZip(zipPath)) {
      ASSERT_EQ(name.rfind("Docs/", 0), 0u) << name;
      inZip[name.substr(5)] = std::move(content);
    }
    expectSameFiles(expected, inZip);
  }

  // The folder half of expectRestoresTree().
  void expectRestoresToFolder(const BackupSet& set, const ManifestInfo& point, const std::string& label) {
    const std::map<std::string, Bytes> expected = snapshot(source_);
    const auto selection = RealRestoreRunner::buildTree(point).allFiles();
    ASSERT_EQ(selection.size(), expected.size());
    const fs::path folder = scratch_.root() / ("out-" + label);
    FileRestoreResult r = restorer(set).restore(folder.string(), point, nullptr, selection);
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(r.filesRestored, static_cast<std::int64_t>(expected.size()));
    expectSameFiles(expected, snapshot(folder / "Docs"));
  }

  fs::path source_;
};

TEST_F(BackupRoundTripTest, RealBackupsRestoreByteIdenticalToAFolderAndAZipPlainAndEncrypted) {
  writeTree(3000, true);
  for (bool encrypted : {false, true}) {
    const fs::path destination = scratch_.root() / (encrypted ? "dest-enc" : "dest-plain");
    if (encrypted) keys_->setPassphrase("correct horse");
    const BackupSet set = backupSet({destination});
    backUp(set, destination);
    ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
    ASSERT_EQ(listed.manifests.size(), 1u);
    const ManifestInfo& point = listed.manifests[0];
    EXPECT_EQ(point.manifest.contains("encryption_version"), encrypted);
    expectRestoresTree(set, point, encrypted ? "encrypted" : "plain");
  }
}

// A run's lanes share the buffers files are read, hashed and sealed in, and
// a restore's loops the buffers chunks are read and streamed through. Files
// of every way through (piped in pieces, read whole into a pack slot, sent
// through the pack writer's channel, streamed back on restore, empty), small
// ones among large ones, on one lane and on several, restore byte-identical:
// after the first run, and after a run in which a large file changed behind
// an unchanged size and time (hashed first, then read again through the
// same buffers). More large files are streamed than may stream at once, so
// streams wait for each other and read into pieces earlier, longer streams
// left. An unchanged re-run between them stores nothing.
TEST_F(BackupRoundTripTest, FilesOfMixedSizesThroughSharedBuffersRestoreByteIdentical) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a-piped.bin", 6 * kMiB + 7}, {"b-tiny.txt", 100},           {"d-slot.bin", 2 * kMiB + 5},
      {"e-channel.bin", 200 * 1024}, {"f-streamed.bin", kMiB + 1},  {"g-empty.bin", 0},
      {"h-slot.bin", 700 * 1024},    {"i-tiny.txt", 10},            {"j-streamed.bin", 3 * kMiB + 3},
      {"k-streamed.bin", kMiB + 2},  {"l-streamed.bin", 2 * kMiB},  {"m-streamed.bin", 4 * kMiB - 1}};
  std::uint8_t seed = 1;
  for (const auto& [name, size] : files) writeSource(source_ / "mixed" / name, patternBytes(size, seed++));
  writeTree(8);
  const fs::path piped = source_ / "mixed" / "a-piped.bin";
  for (bool encrypted : {false, true}) {
    if (encrypted) keys_->setPassphrase("correct horse");
    for (int lanes : {1, 4}) {
      const std::string label = std::string(encrypted ? "encrypted" : "plain") + "-lanes" + std::to_string(lanes);
      SCOPED_TRACE(label);
      writeSource(piped, patternBytes(6 * kMiB + 7, 1));
      // One restore loop reuses its buffers chunk after chunk; several share them.
      options_.restoreLoops = lanes == 1 ? 1 : 16;
      const fs::path destination = scratch_.root() / ("dest-" + label);
      const BackupSet set = backupSet({destination});
      backUp(set, destination, lanes);
      ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
      ASSERT_EQ(listed.manifests.size(), 1u);
      expectRestoresToFolder(set, listed.manifests[0], label + "-first");

      EXPECT_EQ(backUp(set, destination, lanes).bytesUploaded, 0) << "an unchanged re-run stores nothing";

      const auto modified = fs::last_write_time(piped);
      writeSource(piped, patternBytes(6 * kMiB + 7, 99));
      fs::last_write_time(piped, modified);
      const RunnerResult changed = backUp(set, destination, lanes);
      EXPECT_EQ(changed.bytesUploaded, static_cast<std::int64_t>(6 * kMiB + 7 + (encrypted ? 28 : 0)));
      listed = restorer(set).listManifestsWithDiagnostics();
      ASSERT_EQ(listed.manifests.size(), 3u);
      expectRestoresToFolder(set, listed.manifests[0], label + "-changed");
    }
  }
}

TEST_F(BackupRoundTripTest, RestoresFromTheSecondDestinationWhileTheFirstIsEmpty) {
  writeTree(50);
  keys_->setPassphrase("pw");
  fs::create_directories(dest1_);
  const BackupSet set = backupSet({dest1_, dest2_});
  backUp(set, dest2_);
  ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 1u);
  EXPECT_EQ(listed.manifests[0].destinationIndex, std::optional<std::size_t>(1));
  EXPECT_TRUE(fs::is_empty(dest1_));
  expectRestoresTree(set, listed.manifests[0], "second-destination");
}

TEST_F(BackupRoundTripTest, EachRunRestoresItsOwnContentAcrossPacks) {
  writeTree(20);
  keys_->setPassphrase("pw");
  const BackupSet set = backupSet({dest1_});
  backUp(set, dest1_);
  const std::map<std::string, Bytes> first = snapshot(source_);
  // The second run stores only the changed and new files in a pack of its
  // own; its unchanged files resolve to the first run's pack.
  writeSource(source_ / "with spaces" / "a file name.txt", toBytes("changed in the second run"));
  writeSource(source_ / "new.txt", toBytes("added in the second run"));
  fs::remove(source_ / "empty.txt");
  // Run ids are start times in milliseconds: keep the two runs apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  backUp(set, dest1_);

  ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 2u);
  expectRestoresTree(set, listed.manifests[0], "second-run");
  // The older restore point still gives the first run's tree.
  const ManifestInfo& older = listed.manifests[1];
  const fs::path out = scratch_.root() / "out-first-run";
  FileRestoreResult r =
      restorer(set).restore(out.string(), older, nullptr, RealRestoreRunner::buildTree(older).allFiles());
  EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
  expectSameFiles(first, snapshot(out / "Docs"));
}

// One path rule for backup and restore: every file the backup reports as
// stored restores to its own path; a name the restore would read otherwise
// fails at backup time with its reason, and the run is not a plain success.
TEST_F(BackupRoundTripTest, EveryFileReportedStoredRestoresToItsOwnPath) {
  const std::string longName = std::string(251, 'n') + ".txt";  // 255 bytes, the file system's limit
  writeSource(source_ / "a" / "b.txt", toBytes("slash"));
  writeSource(source_ / "a\\b.txt", toBytes("backslash"));
  writeSource(source_ / longName, toBytes("long"));
  writeSource(source_ / "..\\notes.txt", toBytes("climbs"));
  writeSource(source_ / "line\nbreak.txt", toBytes("newline"));
  const fs::path driveLike = scratch_.root() / "source" / "Q:data";
  writeSource(driveLike / "x.txt", toBytes("drive-like root"));

  struct Expect {
    std::string relativePath;
    bool stored;
  };
  const std::vector<Expect> table = {
      {"Docs/a/b.txt", true},           {"Docs/a\\b.txt", false}, {"Docs/" + longName, true},
      {"Docs/..\\notes.txt", false},    {"Docs/line\nbreak.txt", true}, {"Q:data/x.txt", false},
  };
  std::vector<DestinationConfig> configs{DestinationConfig(BackupDestination::localPc, dest1_.string())};
  const BackupSet set({.id = "s1",
                       .name = "Docs",
                       .includePaths = {source_.string(), driveLike.string()},
                       .destinations = configs});
  RealBackupRunnerOptions options;
  options.keys = keys_.get();
  options.packWriter.writer.spoolFolder = scratch_.root();
  RunnerResult result =
      RealBackupRunner(set, "u1", std::make_shared<LocalBackend>(dest1_, "Local PC"), options).run({}, 2);
  EXPECT_TRUE(result.success) << "skipped names do not fail the run as a whole";
  ASSERT_FALSE(result.manifestKey.empty());
  ASSERT_TRUE(result.errorMessage);
  // Names a restore could not put back are skipped, each with its reason.
  EXPECT_NE(result.errorMessage->find("3 files were skipped"), std::string::npos) << *result.errorMessage;
  for (const Expect& e : table) {
    SCOPED_TRACE(e.relativePath);
    auto report = std::find_if(result.files.begin(), result.files.end(),
                               [&](const FileReport& f) { return f.path == e.relativePath; });
    ASSERT_NE(report, result.files.end());
    EXPECT_EQ(report->status == FileStatus::skipped, !e.stored);
    EXPECT_EQ(report->error.has_value(), !e.stored);
  }
  EXPECT_NE(result.errorMessage->find("holds a backslash, which a restore reads as a folder separator"),
            std::string::npos);
  EXPECT_NE(result.errorMessage->find("begins like a drive"), std::string::npos);

  ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 1u);
  const auto selection = RealRestoreRunner::buildTree(listed.manifests[0]).allFiles();
  const fs::path out = scratch_.root() / "out-names";
  FileRestoreResult r = restorer(set).restore(out.string(), listed.manifests[0], nullptr, selection);
  EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
  EXPECT_EQ(r.filesRestored, 3);
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a/b.txt")), "slash");
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs" / longName)), "long");
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs/line\nbreak.txt")), "newline");
  // Nothing else was written, no temporary was left.
  std::size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) written += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(written, 3u);
}

// Two entries of one restore point that land on one path (a manifest made
// on Windows may hold "a\\b.txt" beside "a/b.txt"): the first is restored,
// the second fails and the result is not a success, in a folder and a zip.
TEST_F(BackupRoundTripTest, TwoEntriesOnOnePathNeverOverwriteEachOther) {
  writeBackup(dest1_, 1767300000000,
              {{"Docs/a/b.txt", toBytes("first")}, {"Docs/a\\b.txt", toBytes("second")}}, false);
  ManifestListResult listed = runner().listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 1u);
  const auto selection = RealRestoreRunner::buildTree(listed.manifests[0]).allFiles();
  ASSERT_EQ(selection.size(), 2u);
  const std::string clash = "Docs/a\\b.txt: not restored: it would land on the same path as \"Docs/a/b.txt\"";

  const fs::path out = scratch_.root() / "out-clash";
  FileRestoreResult r = runner().restore(out.string(), listed.manifests[0], nullptr, selection);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.filesRestored, 1);
  EXPECT_EQ(r.errors, std::vector<std::string>{clash});
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a/b.txt")), "first");

  const fs::path zip = scratch_.root() / "out-clash.zip";
  FileRestoreResult z = runner().restoreToZip(std::nullopt, listed.manifests[0], nullptr, selection, zip.string());
  EXPECT_FALSE(z.success);
  EXPECT_EQ(z.errors, std::vector<std::string>{clash});
  const auto entries = readZip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(toString(entries.begin()->second), "first");
}

// A pack lost while its index stayed: the next backup stores the data again
// and its restore point restores in full, to a folder and to a zip.
TEST_F(BackupRoundTripTest, AfterAPackIsLostTheNextBackupRestoresIdentical) {
  writeTree(20);
  const BackupSet set = backupSet({dest1_});
  backUp(set, dest1_);
  const fs::path packs = dest1_ / "users/u1/sets/s1/packs";
  std::vector<fs::path> lost;
  for (const auto& entry : fs::directory_iterator(packs)) {
    if (entry.path().extension() == ".pack") lost.push_back(entry.path());
  }
  ASSERT_EQ(lost.size(), 1u);
  fs::remove(lost.front());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  backUp(set, dest1_);

  ManifestListResult listed = restorer(set).listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 2u);
  expectRestoresTree(set, listed.manifests[0], "after-lost-pack");

  // The older point's pack is gone, but every chunk it names is stored again.
  const ManifestInfo& older = listed.manifests[1];
  const auto selection = RealRestoreRunner::buildTree(older).allFiles();
  const fs::path out = scratch_.root() / "out-older";
  FileRestoreResult r = restorer(set).restore(out.string(), older, nullptr, selection);
  EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
}

}  // namespace
}  // namespace corvane
