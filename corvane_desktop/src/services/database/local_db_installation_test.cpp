// This installation's id as the database keeps it: the copy beside the id
// file, the earlier ids the marks of an older database name, and the stop
// when the copy and the file name two installations.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/installation_id.h"
#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using testing::LocalDbTest;

class LocalDbInstallationTest : public LocalDbTest {
 protected:
  void insertSet(const std::string& id) {
    separateConnection()->execute("INSERT INTO backup_sets (id, name, destinations) VALUES (?, ?, '[]')",
                                  {id, "Set " + id});
  }
  void setSetting(const std::string& key, const std::string& value) {
    separateConnection()->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  }
};

// A database whose marks name ids an earlier build replaced (the machine id
// changed, the file was damaged) keeps those sets this machine's: the ids
// are recorded as earlier ones the first time the database meets the id.
// One copied in later is not.
TEST_F(LocalDbInstallationTest, MarksOfEarlierIdsStayThisMachinesAndTheCopyIsKept) {
  const std::string earlier(32, 'a');
  const std::string other(32, 'b');
  insertSet("before");
  insertSet("pulled");
  setSetting("set_marks_since", "2026-01-01T00:00:00Z");
  setSetting("set_made_by:before", earlier);
  setSetting("set_made_by:pulled", "");
  LocalDb db;
  const std::string here = *db.installation();
  EXPECT_EQ(db.getSetting("installation_id"), here);
  EXPECT_TRUE(db.isThisInstallation(earlier));
  EXPECT_FALSE(db.isThisInstallation(other));
  EXPECT_FALSE(db.getBackupSet("before")->ownedByAnotherDevice());
  EXPECT_TRUE(db.getBackupSet("pulled")->ownedByAnotherDevice());
  EXPECT_EQ(db.reownSetsMadeHere("11111111-1111-4111-8111-111111111111"), 1);

  insertSet("copied-in");
  setSetting("set_made_by:copied-in", other);
  LocalDb again;
  EXPECT_TRUE(again.getBackupSet("copied-in")->ownedByAnotherDevice());
  EXPECT_FALSE(again.isThisInstallation(other));
}

// The copy and the file name two installations: one of them came from
// another machine folder. Nothing is taken over the other; every read of
// the sets stops with a message naming both.
TEST_F(LocalDbInstallationTest, ACopyNamingAnotherInstallationStopsWithAMessage) {
  {
    LocalDb db;
    ASSERT_TRUE(db.installation());
  }
  setSetting("installation_id", std::string(32, 'c'));
  LocalDb db;
  try {
    db.getBackupSets();
    FAIL() << "read the sets of another installation's database";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("cccccccc"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("installation-id"), std::string::npos) << e.what();
  }
}

// A copy of the installation gets an id of its own: every set becomes
// another device's, and the earlier ids and the journals of points go.
TEST_F(LocalDbInstallationTest, ACopyGivenAnIdOfItsOwnHoldsNoSetOfItsOwn) {
  LocalDb db;
  db.saveBackupSet(BackupSet({.id = "mine", .name = "Mine"}));
  db.saveSetting("set_points_written:mine", R"({"since":1,"names":["2.json"]})");
  const std::string before = *db.installation();
  const std::string after = db.giveThisCopyAnIdOfItsOwn();
  EXPECT_NE(after, before);
  EXPECT_EQ(db.getSetting("installation_id"), after);
  EXPECT_FALSE(db.getSetting("set_points_written:mine"));
  LocalDb fresh;
  EXPECT_EQ(fresh.installation(), after);
  EXPECT_FALSE(fresh.isThisInstallation(before));
  EXPECT_TRUE(fresh.getBackupSet("mine")->ownedByAnotherDevice());
}

}  // namespace
}  // namespace corvane
