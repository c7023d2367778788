/*
 * Tests the folder scan at three levels: scanFolderIsolated with its real worker on files in a
 * scratch folder, the same function with replacement worker bodies that send hand-made messages,
 * and walkFolderTree and FolderStats called directly. The real worker sends packed batches and the
 * replacement bodies send arrays of maps, so both ways of decoding a batch are exercised. Folders
 * that cannot be listed come from injectListFailure, which returns an errno value or 0, so those
 * cases do not depend on which user runs the tests.
 */
#include "services/backup/folder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "services/backup/backup_test_fixture.h"
#include "services/backup/folder_stats.h"
#include "services/backup/folder_walk.h"

namespace corvane {
namespace {

using namespace backup_testing;

// A set is compared because the system lists a folder in no promised order. It folds duplicates,
// so a test that cares about the number of records checks files.size() itself.
std::set<std::string> relativePaths(const FolderScanResult& result) {
  std::set<std::string> out;
  for (const auto& f : result.files) out.insert(f.relativePath);
  return out;
}

class FolderScanTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  fs::path data() const { return scratch_.root() / "data"; }
};

TEST_F(FolderScanTest, BatchesOf500AndProgressTotals) {
  // 1000 files fill two batches exactly, so the flush after the walk finds nothing to send; 1001
  // leave one file over, which only that last flush delivers.
  for (int count : {1000, 1001}) {
    const fs::path root = data() / ("n" + std::to_string(count));
    // Sizes run from 0 to 6 bytes, which puts empty files in the batches and keeps the byte totals
    // distinct from the file counts.
    for (int i = 0; i < count; ++i) writeFile(root / ("f" + std::to_string(i)), std::string(i % 7, 'x'));
    std::vector<std::pair<std::int64_t, std::int64_t>> ticks;
    FolderScanResult result =
        scanFolderIsolated({}, [&](std::int64_t f, std::int64_t b) { ticks.emplace_back(f, b); }, root.string());
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.files.size(), static_cast<std::size_t>(count));
    std::vector<std::int64_t> counts;
    for (auto& t : ticks) counts.push_back(t.first);
    if (count == 1000) EXPECT_EQ(counts, (std::vector<std::int64_t>{500, 1000}));
    else EXPECT_EQ(counts, (std::vector<std::int64_t>{500, 1000, 1001}));
    // Records stay in the order received, so the first progress call must report the bytes of
    // exactly the first 500 of them.
    std::int64_t first500 = 0;
    for (int i = 0; i < 500; ++i) first500 += result.files[i].size;
    EXPECT_EQ(ticks.front().second, first500);
    std::int64_t total = 0;
    for (auto& f : result.files) total += f.size;
    EXPECT_EQ(ticks.back().second, total);
  }
}

TEST_F(FolderScanTest, RecordsCarryPathsSizeAndTime) {
  const fs::path root = data() / "Photos";
  writeFile(root / "2020" / "a.jpg", "12345");
  const std::int64_t expectedMs = 1700000000123;
  // UTIME_OMIT leaves the access time alone. The modification time gets 123 * 1,000,000 + 456,789
  // = 123,456,789 ns after the full second, and the part below a millisecond must drop out of
  // modifiedAtMs.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {expectedMs / 1000, (expectedMs % 1000) * 1000000 + 456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "2020" / "a.jpg").c_str(), times, 0), 0);
  // The trailing slash must be trimmed before the prefix is measured: parentPrefixLength cuts
  // after the last slash, so with the slash left on, the relative path would lose its leading
  // "Photos/".
  FolderScanResult result = scanFolderIsolated({}, {}, root.string() + "/");
  ASSERT_EQ(result.files.size(), 1u);
  const auto& f = result.files[0];
  EXPECT_EQ(f.path, (root / "2020" / "a.jpg").string());
  EXPECT_EQ(f.relativePath, "Photos/2020/a.jpg");
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.modifiedAtMs, expectedMs);
  // Both roots give a prefix of one character: "/" through its special case, "/data" because its
  // last slash is at index 0.
  EXPECT_EQ(scanRelativePath("/", "/2020/a.jpg"), "2020/a.jpg");
  EXPECT_EQ(scanRelativePath("/data", "/data/x"), "data/x");
}

TEST_F(FolderScanTest, RecordsCarryEachFilesPermissionBits) {
  const fs::path root = data() / "modes";
  // The set includes modes without any read permission, since the scan needs only a file's status,
  // and the setuid, setgid and sticky bits, which the 07777 mask in unpackFiles keeps.
  const std::vector<mode_t> modes = {0600, 0640, 0644, 0755, 0400, 0000, 04755, 02750, 01777};
  for (mode_t mode : modes) {
    const fs::path file = root / ("m" + std::to_string(mode));
    writeFile(file, "x");
    // The mode is set after the content is written, because 0400 and 0000 would stop an ordinary
    // user from opening the file for writing, and because chmod, unlike file creation, is not
    // narrowed by the umask.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  FolderScanResult result = scanFolderIsolated({}, {}, root.string());
  ASSERT_EQ(result.files.size(), modes.size());
  for (const auto& f : result.files) {
    // The file name carries its mode in decimal, so 0644 is "m420". Only digits follow the last
    // 'm' of the path, and stoul reads them back as the expected value.
    EXPECT_EQ(f.mode, std::optional<std::uint32_t>(std::stoul(f.path.substr(f.path.rfind('m') + 1))))
        << f.relativePath;
  }
}

TEST_F(FolderScanTest, EmptyAllExcludedAndMissingRoots) {
  fs::create_directories(data() / "empty");
  writeFile(data() / "tmps" / "a.tmp", "a");
  // The upper-case ending, one folder further down, shows that "*.tmp" matches without regard to
  // case and at every depth.
  writeFile(data() / "tmps" / "sub" / "b.TMP", "b");
  writeFile(data() / "plainfile", "x");

  FolderScanResult empty = scanFolderIsolated({}, {}, (data() / "empty").string());
  EXPECT_TRUE(empty.files.empty());
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.rootFound);

  FolderScanResult excluded = scanFolderIsolated({"*.tmp"}, {}, (data() / "tmps").string());
  EXPECT_TRUE(excluded.files.empty());
  EXPECT_FALSE(excluded.error);

  // The two roots take different branches in the worker: stat fails for the first, while the
  // second exists but is not a folder. Both end in "done" with rootMissing, so rootFound turns
  // false and no error is set.
  for (const fs::path& missing : {data() / "nope", data() / "plainfile"}) {
    FolderScanResult r = scanFolderIsolated({}, {}, missing.string());
    EXPECT_TRUE(r.files.empty());
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.rootFound) << missing;
  }
}

TEST_F(FolderScanTest, LinksAreNotFollowedAndFolderPatternsExcludeNothing) {
  const fs::path root = data() / "root";
  writeFile(root / "node_modules" / "index.js", "x");
  writeFile(data() / "elsewhere" / "secret.txt", "s");
  fs::create_directory_symlink(data() / "elsewhere", root / "link-to-folder");
  fs::create_symlink(root / "node_modules" / "index.js", root / "link-to-file");
  // Patterns are tried against file names only, so a folder's name matches nothing and index.js
  // stays listed. Both links must be absent; following the folder link would bring in secret.txt
  // from outside the root.
  FolderScanResult result = scanFolderIsolated({"node_modules"}, {}, root.string());
  EXPECT_EQ(relativePaths(result), (std::set<std::string>{"root/node_modules/index.js"}));
}

TEST_F(FolderScanTest, UnreadableSubfolderIsSkippedWithARecordedError) {
  const fs::path root = data() / "root";
  writeFile(root / "a" / "one.txt", "1");
  writeFile(root / "locked" / "hidden.txt", "h");
  writeFile(root / "z" / "two.txt", "2");
  writeFile(root / "three.txt", "3");
  FolderScanOptions options;
  const std::string locked = (root / "locked").string();
  // Only this one folder fails, so its siblings show that the walk goes on past it.
  options.injectListFailure = [locked](const std::string& folder) { return folder == locked ? EACCES : 0; };
  FolderScanResult result = scanFolderIsolated({}, {}, root.string(), options);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(relativePaths(result),
            (std::set<std::string>{"root/a/one.txt", "root/z/two.txt", "root/three.txt"}));
  ASSERT_EQ(result.unreadableFolders.size(), 1u);
  EXPECT_EQ(result.unreadableFolders[0].relativePath, "root/locked");
  EXPECT_NE(result.unreadableFolders[0].message.find("Permission denied"), std::string::npos);
  // rootUnreadable compares just the first recorded folder with the root, and here that is
  // "locked".
  EXPECT_FALSE(result.rootUnreadable(root.string()));

  FolderScanOptions rootLocked;
  // Every folder fails here, the root first, so there is nothing to walk and the root heads
  // unreadableFolders.
  rootLocked.injectListFailure = [](const std::string&) { return EACCES; };
  FolderScanResult none = scanFolderIsolated({}, {}, root.string(), rootLocked);
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(none.rootUnreadable(root.string()));
}

TEST_F(FolderScanTest, InvalidPatternIsReportedAndTheWalkGoesOn) {
  const fs::path root = data() / "root";
  for (int i = 0; i < 5; ++i) writeFile(root / ("f" + std::to_string(i) + ".txt"), "x");
  // The unclosed group does not compile, so the pattern excludes nothing. The worker reports it
  // before the walk and then lists all five files.
  FolderScanResult result = scanFolderIsolated({"(*"}, {}, root.string());
  EXPECT_EQ(result.files.size(), 5u);
  ASSERT_EQ(result.patternErrors.size(), 1u);
}

TEST_F(FolderScanTest, WorkerFailuresKeepTheFilesReceived) {
  const fs::path root = data() / "root";
  // The batch uses the map form and has no "mode", which recordOf accepts by leaving the record's
  // mode empty.
  auto sendOneBatch = [](WorkerContext& c) {
    Message file{{"path", "/x/a"}, {"relativePath", "x/a"}, {"size", 3}, {"modifiedAtMs", 7}};
    c.send(Message{{"cmd", "batch"}, {"files", Message::array({file})}});
  };
  struct Case {
    std::function<void(WorkerContext&, const FolderScanRequest&)> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&](WorkerContext& c, const FolderScanRequest&) {
         // The batch is queued ahead of the uncaught error, which reaches the caller as an array
         // message and becomes the "crashed" text.
         sendOneBatch(c);
         throw std::runtime_error("boom");
       },
       "scan isolate crashed: boom"},
      {[&](WorkerContext& c, const FolderScanRequest&) { sendOneBatch(c); },
       "scan isolate exited before producing a result"},
      {[&](WorkerContext& c, const FolderScanRequest&) {
         sendOneBatch(c);
         // An error without a message falls back to the default text.
         c.send(Message{{"cmd", "error"}});
       },
       "unknown scan error"},
      {[&](WorkerContext& c, const FolderScanRequest&) {
         sendOneBatch(c);
         // Neither an unknown command nor a message that is not a map may end the loop; the error
         // sent after them must still be the one reported.
         c.send(Message{{"cmd", "whatever"}});
         c.send(Message("not a map"));
         c.send(Message{{"cmd", "error"}, {"message", "disk gone"}});
       },
       "disk gone"},
  };
  for (const auto& c : cases) {
    FolderScanOptions options;
    options.workerBody = c.body;
    FolderScanResult result = scanFolderIsolated({}, {}, root.string(), options);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, c.error);
    // However the loop ends, the blocks are joined afterwards, so the file received before the
    // failure is still returned.
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files[0].relativePath, "x/a");
  }
}

// Blocks hold 8192 records. Sixteen batches of 500 make 8000, and the seventeenth would make 8500,
// so it opens a second block. The 9000 get a block reserved at their own size, and the last 504
// records share a fourth, 18,004 in all.
TEST_F(FolderScanTest, ManyAndOversizedBatchesComeOutWholeAndInOrder) {
  // Batches of 500, then one larger than the list gathers in one block, then
  // small ones again: every record once, in the order sent.
  const std::vector<int> batchSizes = {500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500,
                                       500, 500, 9000, 3, 500, 1};
  FolderScanOptions options;
  options.workerBody = [&](WorkerContext& c, const FolderScanRequest&) {
    // The counter runs on across batches, so record i is named "r/i" and has size i % 5; a lost,
    // repeated or misplaced record shows at its index.
    int next = 0;
    for (int size : batchSizes) {
      Message files = Message::array();
      for (int i = 0; i < size; ++i, ++next) {
        const std::string name = "r/" + std::to_string(next);
        files.push_back(Message{{"path", "/" + name}, {"relativePath", name}, {"size", next % 5}, {"modifiedAtMs", 1}});
      }
      c.send(Message{{"cmd", "batch"}, {"files", std::move(files)}});
    }
    // Without this message the worker's exit notice would end the loop and set result.error.
    c.send(Message{{"cmd", "done"}, {"cancelled", false}});
  };
  std::vector<std::int64_t> ticks;
  FolderScanResult result =
      scanFolderIsolated({}, [&](std::int64_t f, std::int64_t) { ticks.push_back(f); }, "/r", options);
  EXPECT_FALSE(result.error);
  int total = 0;
  for (int size : batchSizes) total += size;
  ASSERT_EQ(result.files.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    ASSERT_EQ(result.files[static_cast<std::size_t>(i)].relativePath, "r/" + std::to_string(i)) << i;
    ASSERT_EQ(result.files[static_cast<std::size_t>(i)].size, i % 5) << i;
  }
  // join reserves the exact total before moving the records, so the list carries no spare capacity
  // for the rest of a run.
  EXPECT_EQ(result.files.capacity(), result.files.size());
  // Each batch brings one progress call, whatever its size, even the one holding a single record.
  ASSERT_EQ(ticks.size(), batchSizes.size());
  EXPECT_EQ(ticks.back(), total);
}

TEST_F(FolderScanTest, WalkerKeepsGoingPastUnreadableFolders) {
  const fs::path root = data() / "w";
  writeFile(root / "b" / "x", "1");
  writeFile(root / "c" / "y", "22");
  std::vector<std::string> errors;
  std::int64_t bytes = 0;
  FolderWalkCallbacks callbacks;
  callbacks.onFile = [&](const FolderWalkFile& f) { bytes += f.size; };
  callbacks.onFolderError = [&](const std::string& folder, const std::string&) { errors.push_back(folder); };
  // The unlisted folder holds 1 byte and the other 2, so a total of 2 proves that "b" was skipped
  // and "c" walked, whichever came first.
  callbacks.injectListFailure = [&](const std::string& folder) { return folder == (root / "b").string() ? EIO : 0; };
  EXPECT_TRUE(walkFolderTree(root.string(), callbacks));
  EXPECT_EQ(bytes, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{(root / "b").string()}));
}

// The order a walk on one thread takes: depth first, each folder in the
// order the system lists it, a sub-folder walked where it is met.
void walkInOrder(const std::string& folder, const std::function<bool(const std::string&)>& unreadable,
                 std::vector<std::string>& events) {
  // A locked folder is treated like one that opendir refuses, giving a single "error" event in the
  // place where its files would have been.
  DIR* dir = unreadable(folder) ? nullptr : ::opendir(folder.c_str());
  if (!dir) {
    events.push_back("error " + folder);
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // lstat describes a link itself, so links are neither folder nor regular file and leave no
    // event; a pipe drops out the same way.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walkInOrder(path, unreadable, events);
    else if (S_ISREG(st.st_mode)) events.push_back("file " + path + " " + std::to_string(st.st_size));
  }
  ::closedir(dir);
}

TEST_F(FolderScanTest, WalkReportsInTheOrderOfAWalkOnOneThread) {
  // Wide and deep folders listed on several threads at once, empty ones,
  // links to files and folders, a pipe and two unreadable folders.
  const fs::path root = data() / "order";
  // The remainders vary the shape: a0 gets no "f" files or "b" folders, while a7 gets three files
  // and two folders.
  for (int a = 0; a < 12; ++a) {
    const fs::path level = root / ("a" + std::to_string(a));
    for (int f = 0; f < a % 4; ++f) writeFile(level / ("f" + std::to_string(f)), std::string(a + f, 'x'));
    for (int b = 0; b < a % 5; ++b) {
      const fs::path deep = level / ("b" + std::to_string(b)) / "c" / "d";
      writeFile(deep / "leaf", std::string(b + 1, 'y'));
      fs::create_directories(level / ("b" + std::to_string(b)) / "empty");
    }
    writeFile(root / ("top" + std::to_string(a)), std::string(a, 'z'));
    // Long and short names side by side, files and folders: each name and
    // path reported is its own, with nothing of the entry listed before it.
    writeFile(level / std::string(40 + a, 'L'), std::string(a, 'l'));
    writeFile(level / "s", "s");
    writeFile(level / (std::string(30, 'D') + std::to_string(a)) / "x", "x");
  }
  fs::create_symlink(root / "top1", root / "a2" / "filelink");
  fs::create_directory_symlink(root / "a3", root / "a4" / "folderlink");
  ASSERT_EQ(::mkfifo((root / "a5" / "pipe").c_str(), 0600), 0);
  // One locked folder lies directly below the root and one deeper down. Since 9 % 5 is 4, a9 has
  // b0 to b3, so b2 exists, and its "empty" folder can still be listed.
  const std::set<std::string> locked = {(root / "a7").string(), (root / "a9" / "b2" / "c").string()};
  auto unreadable = [&](const std::string& folder) { return locked.count(folder) > 0; };

  std::vector<std::string> expected;
  // The expected events are taken once the tree is complete; a later change to it could alter the
  // listing order and the comparison with it.
  walkInOrder(root.string(), unreadable, expected);
  // Threads may finish their listings in a different order each time, so several rounds give an
  // order that depends on timing more chance to show.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> events;
    FolderWalkCallbacks callbacks;
    callbacks.onFile = [&](const FolderWalkFile& f) {
      EXPECT_EQ(f.name, f.path.substr(f.path.rfind('/') + 1));
      events.push_back("file " + f.path + " " + std::to_string(f.size));
    };
    callbacks.onFolderError = [&](const std::string& folder, const std::string& message) {
      EXPECT_EQ(message, "cannot list folder: " + std::string(std::strerror(EACCES)) + " (errno = " +
                             std::to_string(EACCES) + ")");
      events.push_back("error " + folder);
    };
    callbacks.injectListFailure = [&](const std::string& folder) { return unreadable(folder) ? EACCES : 0; };
    // The root is passed with a trailing slash while the expected paths were built without one, so
    // the walk must trim it to match.
    EXPECT_TRUE(walkFolderTree(root.string() + "/", callbacks));
    EXPECT_EQ(events, expected);
  }
  // A callback that raises ends the walk with its error.
  FolderWalkCallbacks raising;
  // The scan worker relies on this: its onFile throws once the worker is killed, and that
  // exception is what stops the walk.
  raising.onFile = [](const FolderWalkFile&) { throw std::runtime_error("stop"); };
  EXPECT_THROW(walkFolderTree(root.string(), raising), std::runtime_error);
  // An unreadable root is reported and ends the walk.
  FolderWalkCallbacks lockedRoot;
  std::vector<std::string> rootErrors;
  lockedRoot.onFolderError = [&](const std::string& folder, const std::string&) { rootErrors.push_back(folder); };
  lockedRoot.injectListFailure = [](const std::string&) { return EACCES; };
  // An unreadable root makes the walk return false, whereas the unreadable sub-folders above still
  // left it returning true.
  EXPECT_FALSE(walkFolderTree(root.string(), lockedRoot));
  EXPECT_EQ(rootErrors, (std::vector<std::string>{root.string()}));
}

TEST_F(FolderScanTest, FolderStatsCountsRegularFilesOnly) {
  using Totals = std::pair<std::int64_t, std::int64_t>;
  // In these pairs bytes come first, then files. A missing folder and an empty one give the same
  // result.
  const Totals kNothing{0, 0};
  EXPECT_EQ(FolderStats::compute((data() / "missing").string()), kNothing);
  fs::create_directories(data() / "empty");
  EXPECT_EQ(FolderStats::compute((data() / "empty").string()), kNothing);
  const fs::path root = data() / "stats";
  writeFile(root / "a", std::string(10, 'a'));
  writeFile(root / "deep" / "b", std::string(20, 'b'));
  fs::create_directories(root / "emptysub");
  writeFile(data() / "outside" / "big", std::string(1000, 'c'));
  fs::create_directory_symlink(data() / "outside", root / "link");
  // 10 + 20 bytes in two files. Following the link would add 1000 bytes and a third file, and the
  // folders themselves are not counted.
  EXPECT_EQ(FolderStats::compute(root.string()), (Totals{30, 2}));
}

}  // namespace
}  // namespace corvane
