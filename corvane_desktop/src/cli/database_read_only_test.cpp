// The machine database where it can be read but not written, through the
// real executable: its folder or the file read-only, its file system mounted
// read-only, its disk full. The commands that only read (`sets list`,
// `restore list`, `restore run`) do their work from a database opened for
// reading, with one note naming the file and the cause; a command that must
// write still fails, naming them. Root writes through file modes, so the
// mode cases run the command without the rights that let it; the mount
// cases run it in a mount namespace of its own (unshare -m), gone with it,
// and are skipped where the test may not mount.
#include <sys/stat.h>

#include <sys/wait.h>

#include "cli/keystore_encryption_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Runs "$@" with the database folder $2 made read-only (ro-mount) or put on
// a full file system holding a copy of it (full; $3 is a scratch folder for
// the copy). Exit 77: nothing can be mounted here.
constexpr const char* kMountedRun = R"SH(
set -u
kind=$1; dir=$2; stage=$3; shift 3
case $kind in
  ro-mount)
    mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir" || exit 77 ;;
  full)
    cp -a "$dir"/. "$stage"/ || exit 78
    mount -t tmpfs -o size=1m,mode=0700 tmpfs "$dir" || exit 77
    cp -a "$stage"/. "$dir"/ || exit 78
    head -c 4000000 /dev/zero > "$dir/filler" 2>/dev/null ;;
esac
exec "$@"
)SH";

class ReadOnlyDatabaseTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    setUpEncryptionAndClose();
    source_ = folder("Source");
    writeFile(source_ / "a.txt", "hello\n");
    writeFile(source_ / "sub" / "b.bin", randomBytes(300 * 1024, 7));
    const CliRun create = cli({"sets", "create", "file", "S1", "--source", source_.string(), "--dest", "local",
                               "--local-path", folder("store").string()});
    ASSERT_EQ(create.exitCode, 0) << create.out << create.err;
    const CliRun backup = cli({"backup", "run", "S1"});
    ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    std::size_t encrypted = 0;
    for (const auto& e : fs::recursive_directory_iterator(scratch() / "store"))
      if (e.path().extension() == ".json") encrypted += readFile(e.path()).find("\"encryption_version\"") != std::string::npos;
    ASSERT_EQ(encrypted, 1U) << "the restore point is encrypted";
    dbPath_ = scratch() / "programdata" / "Corvane" / "corvane.db";
    ASSERT_TRUE(fs::exists(dbPath_)) << dbPath_;
    ASSERT_FALSE(fs::exists(dbPath_.string() + "-wal")) << "closed cleanly";
  }

  // Encryption set up as a user does, "Stay unlocked between sessions" on
  // (every command unlocks the key from the machine keystore), by a process
  // that then closes the database, as the window would: no -wal or -shm is
  // left beside it.
  static void setUpEncryptionAndClose() {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        installDesktopDatabaseFactory();
        {
          LocalDb local;
          setUpKeystoreEncryption(local, "correct horse");
        }
        installDatabaseFactory(nullptr);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "encryption set-up failed";
  }

  fs::path source_;
  fs::path dbPath_;
};

TEST_F(ReadOnlyDatabaseTest, ReadingCommandsWorkWhereTheDatabaseCannotBeWritten) {
  const fs::path dbFolder = dbPath_.parent_path();
  const std::string db = dbPath_.string();
  const std::string opening = "The database " + db + " cannot be opened for writing: ";
  struct Case {
    const char* name;
    std::string cause;      // as the messages name it
    std::string writerSays;  // what a command that must write says
    const char* mountKind;  // nullptr: file modes
    fs::path modeOf;
    mode_t mode = 0;
    mode_t modeAfter = 0;
  };
  const std::string folderReadOnly = "its folder " + dbFolder.string() + " is read-only";
  const std::vector<Case> cases = {
      {"folder read-only", folderReadOnly, opening + folderReadOnly, nullptr, dbFolder, 0500, 0700},
      {"file read-only", "the file is read-only", opening + "the file is read-only", nullptr, dbPath_, 0400, 0600},
      {"file system read-only", folderReadOnly, opening + folderReadOnly, "ro-mount", {}, 0, 0},
      // The open gets through; the first write fails, naming the file.
      {"disk full", "its disk is full (", "on the database " + db + ", which cannot be written: its disk is full (",
       "full", {}, 0, 0},
  };
  std::vector<std::string> skipped;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dbBefore = readFile(dbPath_);
    bool mountRefused = false;
    auto run = [&](const std::vector<std::string>& args) {
      if (!c.mountKind) {
        ::chmod(c.modeOf.c_str(), c.mode);
        CliRun r = cli(args, "", {}, /*withoutFileOverride=*/true);
        ::chmod(c.modeOf.c_str(), c.modeAfter);
        return r;
      }
      std::vector<std::string> wrapped{"-m", "/bin/sh", "-c", kMountedRun, "sh", c.mountKind, dbFolder.string(),
                                       folder("stage-" + std::to_string(++n)).string(), executable().string()};
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      CliRun r = runProgram("/usr/bin/unshare", wrapped, scratch());
      if (r.exitCode == 77) mountRefused = true;
      return r;
    };
    const std::string note = "Note: the database " + dbPath_.string() + " cannot be written: " + c.cause;

    const CliRun sets = run({"sets", "list", "--json"});
    if (mountRefused || (c.mountKind && !fs::exists("/usr/bin/unshare"))) {
      skipped.push_back(c.name);
      continue;
    }
    ASSERT_EQ(sets.exitCode, 0) << sets.out << sets.err;
    const Json listed = parseJson(sets.out)["sets"];
    ASSERT_EQ(listed.size(), 1U) << sets.out;
    EXPECT_EQ(listed[0]["name"], "S1");
    EXPECT_NE(sets.err.find(note), std::string::npos) << sets.err;

    const CliRun points = run({"restore", "list", "S1", "--json"});
    ASSERT_EQ(points.exitCode, 0) << points.out << points.err;
    EXPECT_EQ(parseJson(points.out)["manifests"].size(), 1U) << points.out;

    const fs::path output = scratch() / ("restored-" + std::to_string(++n));
    const CliRun restore = run({"restore", "run", "S1", "--output", output.string()});
    EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("✓ Restore complete: 2 files"), std::string::npos) << restore.out << restore.err;
    EXPECT_NE(restore.err.find(note), std::string::npos) << restore.err;
    EXPECT_EQ(restore.err.find("cannot be written", restore.err.find(note) + note.size()), std::string::npos)
        << "said once: " << restore.err;
    EXPECT_EQ(filesBelow(output / source_.filename()), filesBelow(source_)) << "restored byte for byte";

    // A command that must write still fails, naming the file and the cause.
    const CliRun create = run({"sets", "create", "file", "S2", "--source", source_.string(), "--dest", "local",
                               "--local-path", folder("store2").string()});
    EXPECT_EQ(create.exitCode, 1) << create.out << create.err;
    const std::string said = create.out + create.err;
    EXPECT_NE(said.find(c.writerSays), std::string::npos) << said;
    EXPECT_EQ(readFile(dbPath_), dbBefore) << "nothing written into the database";
  }
  // The sets are as they were, and writable again.
  const CliRun after = cli({"sets", "list", "--json"});
  EXPECT_EQ(parseJson(after.out)["sets"].size(), 1U) << after.out;
  if (!skipped.empty()) GTEST_SKIP() << "no mount namespace here for: " << skipped.front();
}

// A read-only folder leaves SQLite no -shm of its own to read the database's
// journal with: committed changes still in the -wal are read through an
// -shm that is there, and without one the open is refused, never made past
// them to show an older database. A file of an older schema is refused too:
// upgrading it writes.
TEST_F(ReadOnlyDatabaseTest, AReadingOpenNeverReadsPastTheJournalNorAnOlderSchema) {
  const fs::path dbFolder = dbPath_.parent_path();
  // While this process holds the database open, what another writes stays
  // in the -wal.
  ASSERT_EQ(db().getBackupSets().size(), 1U);
  const CliRun create = cli({"sets", "create", "file", "S2", "--source", source_.string(), "--dest", "local",
                             "--local-path", folder("store2").string()});
  ASSERT_EQ(create.exitCode, 0) << create.out << create.err;
  ASSERT_GT(fs::file_size(dbPath_.string() + "-wal"), 0U);

  // The same files without the -shm, in a machine folder of their own.
  const fs::path bare = scratch() / "programdata2";
  fs::create_directories(bare / "Corvane");
  fs::copy_file(dbPath_, bare / "Corvane" / "corvane.db");
  fs::copy_file(dbPath_.string() + "-wal", bare / "Corvane" / "corvane.db-wal");

  ::chmod(dbFolder.c_str(), 0500);
  ::chmod((bare / "Corvane").c_str(), 0500);
  const CliRun withShm = cli({"sets", "list", "--json"}, "", {}, /*withoutFileOverride=*/true);
  const CliRun withoutShm =
      cli({"sets", "list", "--json"}, "", {{"PROGRAMDATA", bare.string()}}, /*withoutFileOverride=*/true);
  ::chmod(dbFolder.c_str(), 0700);
  ::chmod((bare / "Corvane").c_str(), 0700);

  EXPECT_EQ(withShm.exitCode, 0) << withShm.out << withShm.err;
  EXPECT_EQ(parseJson(withShm.out)["sets"].size(), 2U) << "S2 is read from the journal: " << withShm.out;
  EXPECT_EQ(withoutShm.exitCode, 1) << withoutShm.out << withoutShm.err;
  const std::string bareDb = (bare / "Corvane" / "corvane.db").string();
  EXPECT_NE((withoutShm.out + withoutShm.err)
                .find("The database " + bareDb + " cannot be read: its journal " + bareDb +
                      "-wal holds changes not yet written into it"),
            std::string::npos)
      << withoutShm.out << withoutShm.err;
  EXPECT_FALSE(parseJson(withoutShm.out).contains("sets")) << "no listing without S2: " << withoutShm.out;

  // A database of the schema before this version's.
  db().db().setUserVersion(17);
  ::chmod(dbFolder.c_str(), 0500);
  const CliRun older = cli({"sets", "list"}, "", {}, /*withoutFileOverride=*/true);
  ::chmod(dbFolder.c_str(), 0700);
  EXPECT_EQ(older.exitCode, 1) << older.out << older.err;
  EXPECT_NE((older.out + older.err)
                .find("The database " + dbPath_.string() +
                      " was written by an older version of this program (schema 17; this version needs 18)"),
            std::string::npos)
      << older.out << older.err;
  EXPECT_EQ(older.out.find("S1 ("), std::string::npos) << older.out;
  EXPECT_EQ(db().db().userVersion(), 17) << "a reader upgrades nothing";
}

}  // namespace
}  // namespace corvane::clitest
