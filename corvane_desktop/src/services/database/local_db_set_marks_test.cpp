// Whose a set is, as the database reads it: from the mark this installation
// keeps for each set it made, never from the device id this machine holds
// now, with the sets of a database older builds kept marked once by the rule
// those builds used.

#include <gtest/gtest.h>

#include "platform/installation_id.h"
#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using testing::LocalDbTest;

constexpr const char* kThisDevice = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherDevice = "22222222-2222-4222-8222-222222222222";
constexpr const char* kNewDevice = "33333333-3333-4333-8333-333333333333";

class SetMarksTest : public LocalDbTest {
 protected:
  // A row as a build without marks (or a hand) writes it, past LocalDb.
  void insertRow(const std::string& id, const Json& owner, int mirror, const Json& syncedAt = nullptr) {
    auto other = separateConnection();
    other->execute(
        "INSERT INTO backup_sets (id, name, destinations, owning_device_id, is_remote_mirror, last_synced_at) "
        "VALUES (?, ?, '[]', ?, ?, ?)",
        {id, "Set " + id, owner, mirror, syncedAt});
  }
  void setSetting(const std::string& key, const std::string& value) {
    separateConnection()->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  }
  // Whose each set is, read by a LocalDb as a new process would.
  std::map<std::string, bool> anotherDevices() {
    LocalDb db;
    std::map<std::string, bool> out;
    for (const BackupSet& set : db.getBackupSets()) out[set.id()] = set.ownedByAnotherDevice();
    return out;
  }
};

// A database older builds kept: marked once by their rule (the owner against
// this machine's device id when both are known, else the stored flag), and
// from then on a new device id changes nothing.
TEST_F(SetMarksTest, OlderBuildsSetsAreMarkedOnceByTheirRuleThenKeepWhoseTheyAre) {
  setSetting("device_id", kThisDevice);
  insertRow("own", kThisDevice, 0);
  insertRow("own-flagged", std::string(kThisDevice), 1);   // flagged by a sync that ran before the id was known
  insertRow("other", kOtherDevice, 0);                     // taken without the flag
  insertRow("other-flagged", kOtherDevice, 1);
  insertRow("made-before-registration", nullptr, 0);
  insertRow("pulled-without-owner", nullptr, 1, "2026-01-01T00:00:00.000Z");
  const std::map<std::string, bool> expected = {{"own", false},           {"own-flagged", false},
                                                {"other", true},          {"other-flagged", true},
                                                {"made-before-registration", false}, {"pulled-without-owner", true}};
  EXPECT_EQ(anotherDevices(), expected);
  LocalDb db;
  EXPECT_TRUE(db.getSetting("set_marks_since"));

  // A new sign-in: the device id changes, whose each set is does not.
  setSetting("device_id", kNewDevice);
  EXPECT_EQ(anotherDevices(), expected);
  // Re-owning gives the sets made here the new id, and only them.
  EXPECT_EQ(db.reownSetsMadeHere(kNewDevice), 3);
  EXPECT_EQ(db.getBackupSet("own")->owningDeviceId(), kNewDevice);
  EXPECT_TRUE(db.getBackupSet("own")->remoteDirty());
  EXPECT_EQ(db.getBackupSet("other")->owningDeviceId(), kOtherDevice);
  EXPECT_EQ(db.reownSetsMadeHere(kNewDevice), 0);
  EXPECT_EQ(anotherDevices(), expected);
  // The stored flag follows, for older builds that read it.
  for (const auto& [id, another] : expected) {
    const auto rows = db.db().query("SELECT is_remote_mirror FROM backup_sets WHERE id = ?", {id});
    EXPECT_EQ(rows.at(0)["is_remote_mirror"].get<int>(), another ? 1 : 0) << id;
  }
}

// Saving writes whose the set is beside the row; a pulled row of another
// device (saved as such) and a deleted set leave no mark behind.
TEST_F(SetMarksTest, SavingAndDeletingKeepTheMarkBesideTheRow) {
  LocalDb db;
  db.saveBackupSet(BackupSet({.id = "a", .name = "A", .owningDeviceId = std::string(kOtherDevice)}));
  db.saveBackupSet(BackupSet({.id = "b", .name = "B", .owningDeviceId = std::string(kThisDevice), .isRemoteMirror = true}));
  EXPECT_FALSE(db.getBackupSet("a")->ownedByAnotherDevice());
  EXPECT_TRUE(db.getBackupSet("b")->ownedByAnotherDevice());
  const std::string here = *db.installation();
  EXPECT_EQ(db.getSetting("set_made_by:a"), here);
  EXPECT_EQ(db.getSetting("set_made_by:b"), "");

  // An older build rewrites the row (it knows nothing of the mark): the set
  // stays this machine's.
  separateConnection()->execute("UPDATE backup_sets SET is_remote_mirror = 1, owning_device_id = ? WHERE id = 'a'",
                                {std::string(kOtherDevice)});
  EXPECT_FALSE(anotherDevices().at("a"));

  // The set is written as another device's: its mark says so.
  db.saveBackupSet(db.getBackupSet("a")->copyWith({.madeHere = false}));
  EXPECT_TRUE(db.getBackupSet("a")->ownedByAnotherDevice());
  EXPECT_EQ(db.getSetting("set_made_by:a"), "");
  db.saveBackupSet(db.getBackupSet("a")->copyWith({.madeHere = true}));
  db.deleteBackupSet("a");
  EXPECT_FALSE(db.getSetting("set_made_by:a"));
}

// The database and its folder copied onto another machine (a clone with its
// disk): that folder's installation gets an id of its own there, so the
// sets the original installation made are another device's on the copy.
TEST_F(SetMarksTest, SetsMarkedByAnotherInstallationAreAnotherDevices) {
  LocalDb db;
  db.saveBackupSet(BackupSet({.id = "mine", .name = "Mine"}));
  db.saveSetting("set_made_by:theirs", std::string(32, 'c'));
  insertRow("theirs", kThisDevice, 0);
  EXPECT_EQ(anotherDevices(), (std::map<std::string, bool>{{"mine", false}, {"theirs", true}}));
  EXPECT_EQ(db.reownSetsMadeHere(kThisDevice), 1);
  EXPECT_TRUE(db.getBackupSet("theirs")->ownedByAnotherDevice());
}

// A row an older build (or a hand) added after the marks began: only one
// that never came from the account and is not flagged is taken as made here.
TEST_F(SetMarksTest, UnmarkedRowsAddedLaterAreMadeHereOnlyWhenTheyNeverCameFromTheAccount) {
  EXPECT_TRUE(anotherDevices().empty());  // the marks begin
  setSetting("device_id", kThisDevice);
  insertRow("made-by-older-build", nullptr, 0);
  insertRow("pulled-by-older-build", kThisDevice, 0, "2026-01-01T00:00:00.000Z");
  insertRow("flagged", nullptr, 1);
  EXPECT_EQ(anotherDevices(), (std::map<std::string, bool>{
                                  {"made-by-older-build", false}, {"pulled-by-older-build", true}, {"flagged", true}}));
  LocalDb db;
  EXPECT_EQ(db.getSetting("set_made_by:made-by-older-build"), db.installation());
}

}  // namespace
}  // namespace corvane
