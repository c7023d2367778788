// A set whose database row was damaged by hand (one character of a date
// changed: SQLite's integrity check still passes), through the real
// executable: the set stays listed with what cannot be read, its restore
// points are listed and restored, its name stays taken, and it can be
// deleted.
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class DamagedSetRowTest : public CliTest {};

TEST_F(DamagedSetRowTest, ASetWithAnUnreadableColumnIsShownRestorableAndDeletable) {
  const fs::path source = folder("src");
  writeFile(source / "a.txt", "kept\n");
  CliRun run = cli({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local", "--local-path",
                    folder("store").string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "run", "S1"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string id = db().getBackupSets().at(0).id();
  db().db().execute("UPDATE backup_sets SET last_run = '20X6-10-25T02:40:00.000' WHERE id = ?", {id});

  run = cli({"sets", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("⚠ Backup set \"S1\" (id " + id + ") is listed without what cannot be read: last_run "
                         "\"20X6-10-25T02:40:00.000\" is unreadable"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("S1 (active)"), std::string::npos) << run.out;

  run = cli({"sets", "list", "--json"});
  const Json listed = parseJson(run.out);
  ASSERT_EQ(listed["sets"].size(), 1U) << run.out;
  ASSERT_EQ(listed["unreadable_sets"].size(), 1U) << run.out;
  EXPECT_EQ(listed["unreadable_sets"][0]["id"], id);

  run = cli({"restore", "list", "S1", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(parseJson(run.out)["manifests"].size(), 1U) << run.out;
  const fs::path restored = scratch() / "restored";
  run = cli({"restore", "run", "S1", "--output", restored.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(readFile(restored / "src" / "a.txt"), "kept\n");

  // Its name stays taken.
  run = cli({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local", "--local-path",
             folder("store2").string()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;

  run = cli({"sets", "delete", "S1"}, "y\n");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(db().db().query("SELECT id FROM backup_sets").empty());
}

// A row the listing names but cannot read as a set (a list that is not
// JSON, an id that is gone): it is reached by its name. Its restore points
// are listed and restored (they need its id, not its lists), and it is
// deleted; its name stays taken until then.
TEST_F(DamagedSetRowTest, ASetWhoseRowCannotBeReadIsRestoredAndDeletedByItsName) {
  struct Case {
    const char* name;
    const char* damage;
    bool restorable;
  };
  const std::vector<Case> cases = {
      {"include_paths not JSON", "UPDATE backup_sets SET include_paths = '[\"/data\",' WHERE id = ?", true},
      {"id gone", "UPDATE backup_sets SET id = NULL WHERE id = ?", false},
  };
  const fs::path source = folder("src");
  writeFile(source / "a.txt", "kept\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = folder("store-" + std::to_string(++n)).string();
    CliRun run = cli({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local", "--local-path",
                      store});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    run = cli({"backup", "run", "S1"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string id = db().getBackupSets().at(0).id();
    db().db().execute(c.damage, {id});

    run = cli({"sets", "list", "--json"});
    ASSERT_EQ(parseJson(run.out)["unreadable_sets"].size(), 1U) << run.out;
    run = cli({"sets", "create", "file", "S1", "--source", source.string(), "--dest", "local", "--local-path", store});
    EXPECT_EQ(run.exitCode, 1) << "the name stays taken: " << run.out << run.err;

    const fs::path restored = scratch() / ("restored-" + std::to_string(n));
    run = cli({"restore", "run", "S1", "--output", restored.string()});
    if (c.restorable) {
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(readFile(restored / "src" / "a.txt"), "kept\n");
      EXPECT_NE(run.err.find("cannot be read whole"), std::string::npos) << run.err;
      run = cli({"restore", "list", "S1", "--json"});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(parseJson(run.out)["manifests"].size(), 1U) << run.out;
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_NE((run.out + run.err).find("Backup set \"S1\" cannot be read ("), std::string::npos)
          << run.out << run.err;
    }

    run = cli({"sets", "delete", "S1"}, "y\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(db().db().query("SELECT name FROM backup_sets").empty());
  }
}

// A flag stored as text ("yes", written by hand or another tool) is named
// where sets are listed, and the set stays on: it is not turned off unsaid.
TEST_F(DamagedSetRowTest, AnUnreadableEnabledFlagIsNamedNotTakenAsOff) {
  CliRun run = cli({"sets", "create", "file", "S1", "--source", folder("src").string(), "--dest", "local",
                    "--local-path", folder("store").string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  db().db().execute("UPDATE backup_sets SET enabled = 'yes'");
  run = cli({"sets", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("is listed without what cannot be read: enabled \"yes\" is unreadable"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("S1 (active)"), std::string::npos) << run.out;
  ASSERT_EQ(db().getBackupSets().size(), 1U);
  EXPECT_TRUE(db().getBackupSets().front().enabled());
}

}  // namespace
}  // namespace corvane::clitest
