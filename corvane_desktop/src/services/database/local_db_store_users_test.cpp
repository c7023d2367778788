// Where each set stores its restore points, as the database keeps it: the
// user part of its store keys, recorded once when the set first stores and
// never following the account signed in later; another device's set takes
// what its owner recorded; a database of builds that kept no records gets
// the user part those builds used, once, for every set made here that ran.

#include <gtest/gtest.h>

#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using testing::LocalDbTest;

class StoreUsersTest : public LocalDbTest {
 protected:
  void setSetting(const std::string& key, const std::string& value) {
    separateConnection()->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  }
  // The store user each set is read with, as a new process reads it ("" for none).
  std::map<std::string, std::string> storeUsers() {
    LocalDb db;
    std::map<std::string, std::string> out;
    for (const BackupSet& set : db.getBackupSets()) out[set.id()] = set.storeUserId().value_or("");
    return out;
  }
  static BackupSet ownSet(const std::string& id) {
    return BackupSet({.id = id, .name = "Set " + id, .remoteDirty = false});
  }
};

TEST_F(StoreUsersTest, TheFirstClaimIsKeptWhoeverIsSignedInLaterAndTheAccountLearnsIt) {
  LocalDb db;
  db.saveBackupSet(ownSet("a"));
  EXPECT_EQ(db.claimSetStoreUser("a", "local-user"), "local-user");
  EXPECT_TRUE(db.getBackupSet("a")->remoteDirty()) << "the account learns where the set stores";
  // Signed in since: a later run asks with the account's id and keeps the first.
  EXPECT_EQ(db.claimSetStoreUser("a", "account-1"), "local-user");
  // Saving the set as read, or a pulled row of it naming another place,
  // leaves this machine's record as it is.
  db.saveBackupSet(db.getBackupSet("a")->copyWith({.storeUserId = std::string("account-2")}));
  EXPECT_EQ(storeUsers(), (std::map<std::string, std::string>{{"a", "local-user"}}));

  // Another device's set takes what its owner recorded, each time.
  const BackupSet theirs = BackupSet({.id = "b", .name = "Theirs", .isRemoteMirror = true, .storeUserId = "owner-1"});
  db.saveBackupSet(theirs);
  db.saveBackupSet(theirs.copyWith({.storeUserId = std::string("owner-2")}));
  EXPECT_EQ(storeUsers()["b"], "owner-2");

  // A place that would step out of the set's own keys is never taken.
  const BackupSet hostile = BackupSet::fromJson(
      Json{{"id", "c"}, {"name", "Hostile"}, {"is_remote_mirror", 1}, {"store_user_id", "../../a"}});
  EXPECT_FALSE(hostile.storeUserId());
  db.saveBackupSet(hostile);
  EXPECT_EQ(storeUsers()["c"], "");

  db.deleteBackupSet("a");
  EXPECT_FALSE(db.getSetting("set_store_user:a"));
}

TEST_F(StoreUsersTest, SetsMadeHereThatRanBeforeTheRecordsGetTheUserPartOfThatTimeOnce) {
  {
    LocalDb db;
    db.saveBackupSet(ownSet("ran").copyWith({.lastRun = IsoTime::parse("2026-01-02T03:04:05.000")}));
    db.saveBackupSet(ownSet("never-ran"));
    db.saveBackupSet(ownSet("stored-then-failed"));
    db.saveBackupSet(BackupSet({.id = "theirs", .name = "Theirs", .lastRun = IsoTime::parse("2026-01-02T03:04:05.000"),
                                .isRemoteMirror = true}));
    // As the builds before the records left the database.
    separateConnection()->execute("DELETE FROM settings WHERE key LIKE 'set_store_user%'");
  }
  setSetting("destination_points:stored-then-failed:/mnt/b", "2026-01-02T03:04:05Z");
  setSetting("account_user_id", "account-1");

  const std::map<std::string, std::string> expected = {
      {"ran", "account-1"}, {"never-ran", ""}, {"stored-then-failed", "account-1"}, {"theirs", ""}};
  EXPECT_EQ(storeUsers(), expected);
  // A sign-in to another account later changes nothing recorded.
  setSetting("account_user_id", "account-2");
  EXPECT_EQ(storeUsers(), expected);
  LocalDb db;
  EXPECT_EQ(db.claimSetStoreUser("never-ran", "account-2"), "account-2");
}

}  // namespace
}  // namespace corvane
