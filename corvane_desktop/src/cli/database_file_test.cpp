// The machine database as an unlucky machine leaves it, through the real
// executable: emptied by hand, replaced by something else (another
// program's SQLite file, a newer version's database), or in a folder
// that has become read-only. Every command refuses with a message that names
// the file and what to do (a read-only folder: every command that must write;
// those that only read work, see database_read_only_test.cpp), and nothing is
// written over the file.
#include <sys/stat.h>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class DatabaseFileTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const CliRun run = cli({"sets", "create", "file", "S1", "--source", folder("src").string(), "--dest", "local",
                            "--local-path", folder("store").string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    dbPath_ = scratch() / "programdata" / "Corvane" / "corvane.db";
    ASSERT_TRUE(fs::exists(dbPath_)) << dbPath_;
  }

  fs::path dbPath_;
};

// The bytes of an SQLite file made apart (its journal folded into it) by
// `statements`, with `version` as its user_version.
std::string sqliteFileBytes(const fs::path& path, const std::vector<std::string>& statements, int version) {
  {
    Database made(std::make_unique<SqliteConnection>(path.string(), false), path.string());
    made.execute("PRAGMA journal_mode = DELETE");
    for (const std::string& sql : statements) made.execute(sql);
    made.setUserVersion(version);
  }
  return readFile(path);
}

TEST_F(DatabaseFileTest, AnEmptyOrForeignDatabaseFileIsRefusedNotMadeAnew) {
  struct Case {
    const char* name;
    std::string content;
    const char* says;
    const char* remedy;
  };
  const char* const copyOrAside = "Restore it from a copy, or move it aside to start afresh";
  // This program's database as a newer version left it.
  const fs::path newer = scratch() / "newer.db";
  fs::copy_file(dbPath_, newer);
  const std::vector<Case> cases = {
      {"emptied", "", "is empty", copyOrAside},
      {"not a database", std::string(8192, 'x'), "is not a database this program can read", copyOrAside},
      {"another program's SQLite file",
       sqliteFileBytes(scratch() / "places.db", {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)"}, 0),
       "is a database of another program (its tables: moz_places)", copyOrAside},
      {"a newer version's", sqliteFileBytes(newer, {}, 99),
       "was written by a newer version of this program (schema 99; this version reads schema 18 at most)",
       "Install that version again, or restore the database from a copy this version wrote."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dbPath_, c.content);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"sets", "list"}, {"sets", "create", "file", "S1", "--source", scratch().string(), "--dest", "local",
                                "--local-path", folder("store").string()}}) {
      const CliRun run = cli(args);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      const std::string said = run.out + run.err;
      EXPECT_NE(said.find("The database " + dbPath_.string() + " " + c.says), std::string::npos) << said;
      EXPECT_NE(said.find(c.remedy), std::string::npos) << said;
      EXPECT_EQ(said.find("No backup sets configured"), std::string::npos) << said;
      EXPECT_TRUE(readFile(dbPath_) == c.content) << "nothing written over it";
    }
  }
  // Moved aside, a new database is made.
  fs::rename(dbPath_, dbPath_.string() + ".aside");
  const CliRun run = cli({"sets", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

TEST_F(DatabaseFileTest, AReadOnlyDatabaseFolderIsNamedWithItsCause) {
  const fs::path folder = dbPath_.parent_path();
  ::chmod(folder.c_str(), 0500);
  // Without the rights that let root write anywhere.
  const CliRun run = cli({"sets", "create", "file", "S2", "--source", scratch().string(), "--dest", "local",
                          "--local-path", (scratch() / "store2").string()},
                         "", {}, /*withoutFileOverride=*/true);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::string said = run.out + run.err;
  EXPECT_NE(said.find("The database " + dbPath_.string() + " cannot be opened for writing: its folder " +
                      folder.string() + " is read-only"),
            std::string::npos)
      << said;
}

// A process still holding the database when its -wal and -shm were deleted
// by hand (a runner stopped before its next check), while the command line
// stored a set in the files made afresh: at its close it writes its stale
// log over nothing and deletes none of the new files, so the new set stays.
TEST_F(DatabaseFileTest, AConnectionWhoseLogWasDeletedUnderItWritesNothingBackAtItsClose) {
  {
    LocalDb stale;
    stale.saveSetting("written_before", "1");
    fs::remove(dbPath_.string() + "-wal");
    fs::remove(dbPath_.string() + "-shm");
    const CliRun made = cli({"sets", "create", "file", "S2", "--source", folder("src").string(), "--dest", "local",
                             "--local-path", folder("store").string()});
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    installDatabaseFactory(nullptr);  // with `stale`, the last holder of the connection goes
  }
  installDesktopDatabaseFactory();
  const CliRun listed = cli({"sets", "list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("S1"), std::string::npos) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("S2"), std::string::npos) << listed.out << listed.err;
  EXPECT_EQ(db().db().query("PRAGMA integrity_check")[0]["integrity_check"], "ok");
}

}  // namespace
}  // namespace corvane::clitest
