/*
 * Runs LocalBackend against a real folder and checks its answers together with what is then on
 * disk, mostly looking past the backend with std::filesystem. The fixture puts the backend's root
 * one level inside a scratch folder, so a key that escaped would land where a test can see it, and
 * builds the backend on first use. Tests plant files directly to imitate crashes, links and other
 * writers, then call the backend and inspect the folder. Pacing and cancellation run on a fake
 * clock that records waits instead of sleeping. The last test covers UnimplementedBackend, which
 * raises on transfers.
 */
#include "services/storage/local_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "net/byte_source.h"
#include "platform/installation_id.h"
#include "platform/temporary_owner.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/unimplemented_backend.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class LocalBackendTest : public ::testing::Test {
 protected:
  // The root is named but not created, so a test can tell whether a backend call made it.
  // KeysThatLeaveTheRootAreRefused depends on this when it expects no root at the end.
  void SetUp() override {
    scratch_ = testpeers::scratchFolder("local");
    root_ = scratch_ / "dest";
  }
  void TearDown() override { fs::remove_all(scratch_); }
  // Plants a file without going through the backend, so names and leftovers a put would not
  // produce can be set up. The temporary ofstream closes at the end of its statement, so the text
  // is on disk when this returns.
  void writeRaw(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  // Sorted because the expectations compare whole vectors, and directory iteration gives no fixed
  // order.
  std::vector<std::string> sortedList(const std::string& prefix) {
    auto keys = backend_().list(prefix);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Built on first use and kept for the rest of the test, so a limiter, cancel token or
  // refuseNewStoreFolders() set once stays in force for later calls.
  LocalBackend& backend_() {
    if (!backend) backend = std::make_unique<LocalBackend>(root_, "Local PC");
    return *backend;
  }

  fs::path scratch_, root_;
  std::unique_ptr<LocalBackend> backend;
};

TEST_F(LocalBackendTest, ListTakesThePrefixAsAFolderAndGivesSlashSeparatedKeys) {
  writeRaw("users/u/sets/s/manifests/1.json", "{}");
  writeRaw("users/u/sets/s/packs/1.pack", "p");
  writeRaw("users/u/sets/s/packs/123.idx", "i");
  EXPECT_EQ(sortedList("users/u/sets/s/"),
            (std::vector<std::string>{"users/u/sets/s/manifests/1.json", "users/u/sets/s/packs/1.pack",
                                      "users/u/sets/s/packs/123.idx"}));
  EXPECT_TRUE(sortedList("users/u/sets/missing/").empty());
  // Not a whole folder name: nothing, as the folder "packs/12" does not exist.
  EXPECT_TRUE(sortedList("users/u/sets/s/packs/12").empty());
  // An empty prefix means the whole root, so all three planted files are counted.
  EXPECT_EQ(sortedList("").size(), 3u);
  EXPECT_EQ(backend_().name(), "Local PC");
}

TEST_F(LocalBackendTest, ListSkipsLinksFoldersAndTemporaryFiles) {
  writeRaw("k/real.pack", "r");
  writeRaw("k/real.pack.tmp-4242-17", "half written");
  fs::create_directories(root_ / "k/empty-folder");
  // Resolves to scratch_/outside, a real file beyond the root. A listing that followed the folder
  // link below would show it as k/link-to-outside/secret.txt.
  writeRaw("../outside/secret.txt", "s");
  fs::create_directory_symlink(scratch_ / "outside", root_ / "k/link-to-outside");
  // This link points at a genuine object inside the root; following it would list the same bytes
  // under a second key.
  fs::create_symlink(root_ / "k/real.pack", root_ / "k/file-link");
  EXPECT_EQ(sortedList("k/"), std::vector<std::string>{"k/real.pack"});
}

TEST_F(LocalBackendTest, RangesAndDeletesFollowTheFolderRules) {
  ASSERT_TRUE(backend_().put("a/b.bin", toBytes("0123456789")));
  EXPECT_EQ(backend_().getRange("a/b.bin", 2, 3), toBytes("234"));
  // Bytes 8 to 10 are asked of a 10-byte object whose last offset is 9. The result is nothing at
  // all, not the two bytes that exist.
  EXPECT_EQ(backend_().getRange("a/b.bin", 8, 3), std::nullopt);
  // A zero-length range gives empty bytes even for a missing key, while one byte of the same key
  // gives nullopt.
  EXPECT_EQ(backend_().getRange("nope.bin", 0, 0), Bytes{});
  EXPECT_EQ(backend_().getRange("nope.bin", 0, 1), std::nullopt);
  EXPECT_EQ(backend_().objectSize("a/b.bin"), 10);
  EXPECT_EQ(backend_().objectSize("nope.bin"), std::nullopt);
  EXPECT_EQ(backend_().objectSize("a"), std::nullopt);  // a folder is no object
  EXPECT_TRUE(backend_().remove("a/b.bin"));
  EXPECT_EQ(backend_().objectSize("a/b.bin"), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "a/b.bin"));
  // Removing a key that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(backend_().remove("a/b.bin"));
}

TEST_F(LocalBackendTest, KeysThatLeaveTheRootAreRefused) {
  // The last entry passes its length, 3, because a plain literal would end at the NUL and become
  // "a", which is a good key.
  const std::vector<std::string> bad = {"../x",     "a/../../x", "/etc/passwd-copy", "C:/x", "c:x", "a\\..\\x",
                                        "",         "a//b",      "./a",              "a/.",  "..", std::string("a\0b", 3)};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(LocalBackend::isSafeKey(key));
    EXPECT_FALSE(backend_().put(key, toBytes("x")));
    Bytes data = toBytes("x");
    SpanSource source(data);
    EXPECT_FALSE(backend_().putStream(key, source));
    EXPECT_EQ(backend_().read(key).status, ObjectStatus::failed);
    EXPECT_EQ(backend_().readRange(key, 0, 1).status, ObjectStatus::failed);
    EXPECT_EQ(backend_().objectSize(key), std::nullopt);
    EXPECT_FALSE(backend_().remove(key));
  }
  // Both "../x" and "a/../../x" would resolve to this path. The missing root shows in addition
  // that a refused write makes no folders on its way to failing.
  EXPECT_FALSE(fs::exists(scratch_ / "x"));
  EXPECT_FALSE(fs::exists(root_));
  // A refused prefix is reported as an incomplete listing, so a caller can tell it from a folder
  // that is merely empty.
  EXPECT_FALSE(backend_().listChecked("../").complete);
  // Dots are refused as whole segments, not inside a name: "a..b" is an ordinary folder name.
  for (const auto& good : {"a", "users/u/sets/s/packs/1.pack", "with space/ä+%.bin", "a..b/c.d"}) {
    EXPECT_TRUE(LocalBackend::isSafeKey(good)) << good;
  }
}

// A backend that only rewrites a store (a key rotation, its abort) never
// makes the store's own folders: with the drive away (its mount point left,
// or gone) every kind of write fails and nothing appears on this machine's
// disk; below a set's folder that is there, folders are made as ever.
TEST_F(LocalBackendTest, ARewriterNeverMakesTheStoresFoldersAnew) {
  const std::string set = "users/u/sets/s/";
  backend_().refuseNewStoreFolders();
  struct Write {
    const char* name;
    std::function<bool(const std::string&)> write;
  };
  // Stream sources are built inside the lambdas because each way of writing is called three times
  // in a round. stagingPathFor() is among them because it too makes the folder its file goes into.
  const std::vector<Write> writes = {
      {"put", [&](const std::string& key) { return backend_().put(key, toBytes("x")); }},
      {"putStream",
       [&](const std::string& key) {
         const Bytes bytes = toBytes("x");
         SpanSource source(bytes);
         return backend_().putStream(key, source);
       }},
      {"createStream",
       [&](const std::string& key) {
         const Bytes bytes = toBytes("x");
         SpanSource source(bytes);
         return backend_().createStream(key, source) == CreateOutcome::created;
       }},
      {"stagingPathFor", [&](const std::string& key) { return backend_().stagingPathFor(key).has_value(); }},
  };
  // Each round begins by deleting the root. Otherwise the "locks/gc-1" stored by putStream would
  // still be there and createStream would find its name taken.
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    // The drive away, its mount point gone, then left behind empty.
    fs::remove_all(root_);
    EXPECT_FALSE(w.write(set + "packs/1.key-plain"));
    EXPECT_FALSE(fs::exists(root_));
    // The root now exists but the set's folder does not, which must be refused as well: the root
    // alone does not prove that the store is present.
    fs::create_directories(root_);
    EXPECT_FALSE(w.write(set + "packs/1.key-plain"));
    EXPECT_TRUE(fs::is_empty(root_));
    // The set's folder there: its lock folder may be made.
    fs::create_directories(root_ / set);
    EXPECT_TRUE(w.write(set + "locks/gc-1"));
    EXPECT_TRUE(fs::is_directory(root_ / set / "locks"));
  }
}

TEST_F(LocalBackendTest, AReadThatFailsIsNotAMissingObject) {
  // A folder stands where the object's file would be, so the key exists on disk but cannot be read
  // as an object. That must come back as a failure, and get() raises for it, whereas a missing key
  // is plainly absent.
  fs::create_directories(root_ / "users/u");
  EXPECT_EQ(backend_().read("users/u").status, ObjectStatus::failed);
  EXPECT_THROW(backend_().get("users/u"), StorageError);
  EXPECT_EQ(backend_().read("users/v").status, ObjectStatus::absent);
}

TEST_F(LocalBackendTest, WritesReplaceWholeFilesAndLeaveNoTemporaryFiles) {
  // The first object is 100,000 bytes and its replacement 1,000, so an overwrite in place that
  // kept the old tail would fail the comparison below.
  ASSERT_TRUE(backend_().put("p/1.pack", Bytes(100000, 1)));
  Bytes second(1000, 2);
  SpanSource source(second);
  ASSERT_TRUE(backend_().putStream("p/1.pack", source));
  EXPECT_EQ(backend_().get("p/1.pack"), second);
  std::vector<std::string> names;
  // Reads the directory itself, since list() hides temporary files and would not reveal one left
  // behind.
  for (const auto& entry : fs::directory_iterator(root_ / "p")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"1.pack"});

  // A source that yields less than it announced stores nothing.
  struct Short : SpanSource {
    using SpanSource::SpanSource;
    // Announces 5000 bytes while the span holds 1000, so the stream ends early.
    std::uint64_t size() const override { return 5000; }
  } shortSource(second);
  EXPECT_FALSE(backend_().putStream("p/2.pack", shortSource));
  EXPECT_EQ(backend_().get("p/2.pack"), std::nullopt);
  // One entry, the earlier 1.pack: the failed stream left neither an object nor its temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "p"), fs::directory_iterator()), 1);
}

// A file staged where stagingPathFor() said is moved into place; any other
// file is copied and left where it was; a size that does not match stores
// nothing. Listings never show a staged file.
TEST_F(LocalBackendTest, PutFileMovesAStagedFileAndCopiesOthers) {
  auto writeFile = [](const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  auto namesIn = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::optional<fs::path> staged = backend_().stagingPathFor("p/1.pack");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->parent_path(), root_ / "p");
  // The path is a name only; the caller creates the file. Its folder must already exist, as the
  // write below does not make one.
  EXPECT_FALSE(fs::exists(*staged));
  writeFile(*staged, "pack bytes");
  EXPECT_EQ(sortedList("p/"), std::vector<std::string>{});
  ASSERT_TRUE(backend_().putFile("p/1.pack", *staged, 10));
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_EQ(backend_().get("p/1.pack"), Bytes({'p', 'a', 'c', 'k', ' ', 'b', 'y', 't', 'e', 's'}));

  struct Case {
    const char* name;
    std::string key;
    fs::path file;
    std::uint64_t size;
    bool stored;
  };
  const fs::path outside = scratch_ / "outside.bin";
  // Its temporary name belongs to p/other.pack. Handed to putFile() under p/4.pack it counts as
  // any other file, so it is copied and stays.
  const fs::path otherStaged = *backend_().stagingPathFor("p/other.pack");
  const fs::path wrongSize = *backend_().stagingPathFor("p/3.pack");
  const std::vector<Case> cases = {
      {"a file elsewhere is copied", "p/2.pack", outside, 3, true},
      {"staged for another key: copied", "p/4.pack", otherStaged, 3, true},
      {"staged, another size", "p/3.pack", wrongSize, 4, false},
      {"elsewhere, another size", "p/5.pack", outside, 2, false},
      {"missing file", "p/6.pack", scratch_ / "missing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.filename() != "missing") writeFile(c.file, "abc");
    EXPECT_EQ(backend_().putFile(c.key, c.file, c.size), c.stored);
    EXPECT_EQ(backend_().get(c.key), c.stored ? std::optional<Bytes>(Bytes{'a', 'b', 'c'}) : std::nullopt);
    if (c.file.filename() != "missing") {
      EXPECT_TRUE(fs::exists(c.file)) << "only a staged file of its key moves";
    }
    // Clears the test's own input, including staged files that putFile() left in place, so the
    // final check of the folder sees stored objects alone.
    fs::remove(c.file);
  }
  EXPECT_EQ(namesIn(root_ / "p"), (std::vector<std::string>{"1.pack", "2.pack", "4.pack"}));
  EXPECT_EQ(backend_().stagingPathFor("../escape"), std::nullopt);
}

// A half-written pack of a process that died is never listed; staging the
// next one beside it removes it once it has been untouched for a day.
TEST_F(LocalBackendTest, StagingRemovesTemporariesLeftByADeadWriter) {
  writeRaw("p/old.pack.tmp-12-34", "left by a crash");
  writeRaw("p/new.pack.tmp-12-35", "still being written");
  writeRaw("p/kept.pack", "stored");
  // 25 hours is just past the one-day limit. The stored pack gets the same age to show that age
  // does not remove a file without a temporary name.
  fs::last_write_time(root_ / "p/old.pack.tmp-12-34", fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(root_ / "p/kept.pack", fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(backend_().stagingPathFor("p/next.pack"));
  EXPECT_FALSE(fs::exists(root_ / "p/old.pack.tmp-12-34"));
  EXPECT_TRUE(fs::exists(root_ / "p/new.pack.tmp-12-35"));
  EXPECT_TRUE(fs::exists(root_ / "p/kept.pack"));
}

// A temporary of a process of this machine that is gone goes at once, by
// the staging of its folder or by a listing that comes across it; one of
// another machine, or of a live process, stays until the day has passed.
TEST_F(LocalBackendTest, TemporariesOfAGoneWriterOfThisMachineGoAtOnce) {
  // Temporary names name their writer's installation: this test's machine
  // folder holds one.
  const char* before = std::getenv("PROGRAMDATA");
  // Copied into a string because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
  (void)installationId();
  // Restores the variable from a destructor, so it also happens when a failed ASSERT returns
  // early. A variable that was unset before is removed again, not left empty.
  struct Restore {
    const std::optional<std::string>& saved;
    ~Restore() {
      if (saved) {
        ::setenv("PROGRAMDATA", saved->c_str(), 1);
      } else {
        ::unsetenv("PROGRAMDATA");
      }
    }
  } restore{saved};
  // The child exits at once and is reaped below, which gives a pid that did belong to a process
  // and now belongs to none. Without waitpid it would remain as a zombie and its pid would still
  // be in use.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A tag as the dead process wrote it: its pid, this installation's digits.
  std::string mine = temporaryOwnerTag(5);
  // Keeps everything from the first "-" on and replaces the pid before it: with child 812, a tag
  // "700-X" becomes "812-X".
  const std::string deadTag = std::to_string(child) + mine.substr(mine.find('-'));
  std::string otherMachine = deadTag;
  const std::size_t machineAt = otherMachine.find('-') + 1;
  // Changes the first character after the "-", '3' to '4' or '9' to '0', so the tag has the same
  // shape and the same dead pid but names another installation.
  otherMachine[machineAt] = otherMachine[machineAt] == '9' ? '0' : static_cast<char>(otherMachine[machineAt] + 1);

  for (const char* folder : {"p", "locks"}) {
    SCOPED_TRACE(folder);
    const std::string dir = folder;
    writeRaw(dir + "/1.pack.tmp-" + deadTag, "dead, this machine");
    writeRaw(dir + "/2.pack.tmp-" + otherMachine, "dead here, but of another machine");
    writeRaw(dir + "/3.pack.tmp-" + mine, "this process, still writing");
    // The two folders exercise the two triggers: staging cleans "p", a listing cleans "locks". The
    // listing is empty although two temporaries remain on disk.
    if (dir == "p") {
      ASSERT_TRUE(backend_().stagingPathFor("p/next.pack"));
    } else {
      EXPECT_EQ(sortedList("locks/"), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(root_ / (dir + "/1.pack.tmp-" + deadTag)));
    EXPECT_TRUE(fs::exists(root_ / (dir + "/2.pack.tmp-" + otherMachine)));
    EXPECT_TRUE(fs::exists(root_ / (dir + "/3.pack.tmp-" + mine)));
  }
}

// Gives 0 when stat fails, so callers check for that first. An unchanged inode shows that a file
// was renamed or linked into place, since a copy made beside it would have its own.
ino_t statInode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Stands in for real time: a sleep returns at once, is recorded, and moves the clock forward by
// its length, so a limiter sees the wait as served. A 2000 ms sleep adds 2,000,000 microseconds.
class CountingClock : public LimiterClock {
 public:
  std::int64_t nowMicros() override { return now; }
  void sleepFor(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    now += d.count() * 1000;
  }
  std::int64_t now = 1'000'000;
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(LocalBackendTest, TheLimiterPacesPutsOnceAndStreamsPieceByPiece) {
  auto clock = std::make_shared<CountingClock>();
  backend_().setUploadLimiter(std::make_shared<RateLimiter>(100'000, clock));
  ASSERT_TRUE(backend_().put("one.bin", Bytes(300'000, 7)));
  // At 100,000 bytes a second, 2000 ms pays for 200,000 of the 300,000 bytes, so the first 100,000
  // go through without a wait.
  EXPECT_EQ(clock->sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});

  clock->sleeps.clear();
  Bytes big(1'000'000, 9);
  SpanSource source(big);
  ASSERT_TRUE(backend_().putStream("stream.bin", source));
  EXPECT_GE(clock->sleeps.size(), 3u) << "a stream waits before each piece, not once for the whole";
  EXPECT_EQ(backend_().get("stream.bin"), big);

  // A staged file is moved into place, never copied beside itself (the
  // folder would hold it twice), after waiting piece by piece as a copy would.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "createFile" : "putFile");
    clock->sleeps.clear();
    const std::string key = exclusive ? "created.bin" : "staged.bin";
    const fs::path staged = *backend_().stagingPathFor(key);
    std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), 1'000'000);
    const ino_t inode = statInode(staged);
    ASSERT_NE(inode, 0u);
    if (exclusive) {
      ASSERT_EQ(backend_().createFile(key, staged, 1'000'000), CreateOutcome::created);
    } else {
      ASSERT_TRUE(backend_().putFile(key, staged, 1'000'000));
    }
    EXPECT_GE(clock->sleeps.size(), 3u);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(statInode(root_ / key), inode) << "the staged file itself is the object";
    EXPECT_EQ(backend_().get(key), big);
  }
}

// A cancelled run's write stops in its paced wait or before its next piece:
// nothing is stored under the key and no temporary is left by the backend
// (a staged file stays where it was, for its caller to remove).
TEST_F(LocalBackendTest, ACancelledRunsWritesStopAndStoreNothing) {
  auto clock = std::make_shared<CountingClock>();
  CancellationToken token;
  // The third wait of a write cancels the run.
  struct CancellingClock : LimiterClock {
    CancellingClock(std::shared_ptr<CountingClock> inner, CancellationToken t) : inner(std::move(inner)), token(std::move(t)) {}
    std::int64_t nowMicros() override { return inner->nowMicros(); }
    void sleepFor(std::chrono::milliseconds d) override {
      inner->sleepFor(d);
      // Cancels from inside a wait, the moment the backend has to notice. The backend and this
      // clock hold separate copies of the token, so the test relies on the copies sharing one
      // cancelled state.
      if (++waits == 3) token.cancel();
    }
    std::shared_ptr<CountingClock> inner;
    CancellationToken token;
    int waits = 0;
  };
  Bytes big(1'000'000, 4);
  for (const char* way : {"putStream", "createStream", "createFile", "putFile"}) {
    SCOPED_TRACE(way);
    // The previous round's token is already cancelled and would make this write fail before its
    // first wait, so each round installs a new token and a new limiter.
    token = CancellationToken();
    backend_().setCancelToken(token);
    auto cancelling = std::make_shared<CancellingClock>(clock, token);
    backend_().setUploadLimiter(std::make_shared<RateLimiter>(100'000, cancelling));
    const std::string key = std::string("c/") + way + ".bin";
    const std::string w = way;
    if (w == "putStream" || w == "createStream") {
      SpanSource source(big);
      if (w == "putStream") {
        EXPECT_FALSE(backend_().putStream(key, source));
      } else {
        EXPECT_EQ(backend_().createStream(key, source), CreateOutcome::failed);
      }
    } else {
      const fs::path staged = *backend_().stagingPathFor(key);
      std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), 1'000'000);
      if (w == "putFile") {
        EXPECT_FALSE(backend_().putFile(key, staged, 1'000'000));
      } else {
        EXPECT_EQ(backend_().createFile(key, staged, 1'000'000), CreateOutcome::failed);
      }
      EXPECT_TRUE(fs::exists(staged));
      // Removed here as a caller would, so that the check for an empty folder below speaks of the
      // backend's leftovers alone.
      fs::remove(staged);
    }
    EXPECT_EQ(cancelling->waits, 3) << "no wait after the cancel";
    EXPECT_EQ(backend_().get(key), std::nullopt);
    // Either state is accepted, no folder or an empty one, since making the key's folder before
    // the cancel is no fault.
    EXPECT_TRUE(!fs::exists(root_ / "c") || fs::is_empty(root_ / "c"));
    // Once cancelled, a small write fails at once; reads and removals work.
    EXPECT_FALSE(backend_().put("c/small.bin", Bytes(10, 1)));
    EXPECT_TRUE(backend_().remove("c/small.bin"));
  }
}

TEST(UnimplementedBackendTest, ListsNothingAndRefusesTransfersByName) {
  UnimplementedBackend drive("Google Drive");
  EXPECT_EQ(drive.name(), "Google Drive");
  // Listing gives an empty result instead of raising, unlike the transfers below.
  EXPECT_TRUE(drive.list("users/").empty());
  try {
    drive.get("k");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.message(), "Google Drive backend not yet implemented.");
  }
  try {
    drive.put("k", toBytes("x"));
    FAIL();
  } catch (const NotImplementedError& e) {
    // The text for a write differs from the one for a read by its added sentence on OAuth setup,
    // so both are checked in full.
    EXPECT_EQ(e.message(), "Google Drive backend not yet implemented. OAuth setup required.");
  }
  EXPECT_THROW(drive.remove("k"), NotImplementedError);
  // A zero-length range needs no transfer and so does not raise; a single byte does.
  EXPECT_EQ(drive.getRange("k", 0, 0), Bytes{});
  EXPECT_THROW(drive.getRange("k", 0, 1), NotImplementedError);
  Bytes data = toBytes("drained");
  SpanSource source(data);
  EXPECT_THROW(drive.putStream("k", source), NotImplementedError);
}

}  // namespace
}  // namespace corvane
