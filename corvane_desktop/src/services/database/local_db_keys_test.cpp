// Key-rotation rows, the audit log, update choices and the connectivity result.
#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using LocalDbKeysTest = testing::LocalDbTest;

// Seeded in the order 2, 1 but listed as 1, 2, since the listing sorts by manifest key. The second
// seeding must neither add rows nor reset the failed one to pending.
TEST_F(LocalDbKeysTest, RotationSeedingIsIdempotentAndKeepsProgress) {
  LocalDb db;
  std::vector<DekRotationManifest> manifests = {{"s1", "cloud", "users/u/sets/s1/manifests/2.json"},
                                                {"s1", "cloud", "users/u/sets/s1/manifests/1.json"}};
  db.seedDekRotationManifests(manifests, "rot-1");
  db.updateDekRotationStatus("rot-1", "users/u/sets/s1/manifests/1.json", "failed", "network");
  db.seedDekRotationManifests(manifests, "rot-1");
  auto rows = db.listDekRotationProgress("rot-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["manifest_storage_key"], "users/u/sets/s1/manifests/1.json");
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error"], "network");
  EXPECT_EQ(rows[1]["status"], "pending");
  EXPECT_EQ(rows[1]["error"], nullptr);

  // A status without an error clears the earlier error.
  db.updateDekRotationStatus("rot-1", "users/u/sets/s1/manifests/1.json", "done");
  EXPECT_EQ(db.listDekRotationProgress("rot-1")[0]["error"], nullptr);
  // Still active because the row for 2.json is pending; the rotation closes only when that one is
  // done too.
  EXPECT_EQ(db.activeDekRotationId(), "rot-1");
  db.updateDekRotationStatus("rot-1", "users/u/sets/s1/manifests/2.json", "done");
  EXPECT_FALSE(db.activeDekRotationId());
  db.clearDekRotation("rot-1");
  EXPECT_TRUE(db.listDekRotationProgress("rot-1").empty());
}

// The first row is accepted before the trigger refuses the second, so an empty listing afterwards
// proves the rollback. It also shows that the ignore policy does not swallow a trigger's ABORT.
TEST_F(LocalDbKeysTest, ARotationSeedWithABadRowWritesNothing) {
  LocalDb db;
  db.db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON dek_rotation_progress WHEN NEW.set_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(db.seedDekRotationManifests({{"good", "cloud", "a"}, {"bad", "cloud", "b"}}, "rot-2"), DatabaseError);
  EXPECT_TRUE(db.listDekRotationProgress("rot-2").empty());
}

// The done row carries the latest date of the three, so the test fails if the status filter is
// dropped and only the date decides.
TEST_F(LocalDbKeysTest, ActiveRotationIsTheMostRecentlyTouchedOpenOne) {
  LocalDb db;
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('old', 's', 'd', 'k1', 'pending', NULL, '2026-01-01T00:00:00.000')");
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('new', 's', 'd', 'k2', 'in_progress', NULL, '2026-02-01T00:00:00.000')");
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('done', 's', 'd', 'k3', 'done', NULL, '2026-03-01T00:00:00.000')");
  EXPECT_EQ(db.activeDekRotationId(), "new");
}

// An empty table gives nothing. "open" has the newest rows, yet its failed one rules it out. Of
// the two that are fully done, "cut" wins with its latest stamp of 2 February over "older" from 1
// January; once "cut" is cleared, "older" is next.
TEST_F(LocalDbKeysTest, ARotationWithEveryRowDoneButNotClearedIsUnfinished) {
  LocalDb db;
  EXPECT_FALSE(db.unfinishedDekRotationId());
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('open', 's', 'd', 'k1', 'done', NULL, '2026-03-01T00:00:00.000')");
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('open', 's', 'd', 'k2', 'failed', 'x', '2026-03-01T00:00:00.000')");
  EXPECT_FALSE(db.unfinishedDekRotationId());
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('older', 's', 'd', 'k3', 'done', NULL, '2026-01-01T00:00:00.000')");
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('cut', 's', 'd', 'k4', 'done', NULL, '2026-02-01T00:00:00.000')");
  db.db().execute("INSERT INTO dek_rotation_progress VALUES ('cut', 's', 'd', 'k5', 'done', NULL, '2026-02-02T00:00:00.000')");
  EXPECT_EQ(db.unfinishedDekRotationId(), "cut");
  db.clearDekRotation("cut");
  EXPECT_EQ(db.unfinishedDekRotationId(), "older");
}

// Points deleted on purpose leave the open rotation's plan unless already
// moved; rows of other sets and other points stay.
TEST_F(LocalDbKeysTest, DroppingPrunedPointsTakesOnlyTheSetsRowsNotYetDone) {
  LocalDb db;
  db.seedDekRotationManifests({{"s1", "Local PC", "k1"}, {"s1", "Local PC", "k2"}, {"s1", "Local PC", "k3"},
                               {"s2", "Local PC", "k4"}},
                              "rot-1");
  db.updateDekRotationStatus("rot-1", "k1", "done");
  db.updateDekRotationStatus("rot-1", "k2", "failed", "gone");
  // Only k2 goes, as a failed row is not done. k1 is named but done, k4 is named but belongs to
  // s2, and k3 is not named.
  db.dropDekRotationManifests("s1", {"k1", "k2", "k4"});
  std::vector<std::string> left;
  for (const Json& row : db.listDekRotationProgress("rot-1")) left.push_back(row["manifest_storage_key"]);
  EXPECT_EQ(left, (std::vector<std::string>{"k1", "k3", "k4"}));
}

// Before the first save the getter returns the defaults: 0 days, off and no dates. The second save
// must replace the first, including its empty nextDueAt, and leave one row in the table.
TEST_F(LocalDbKeysTest, RotationScheduleDefaultsAndRoundTrips) {
  LocalDb db;
  auto empty = db.getDekRotationSchedule();
  EXPECT_EQ(empty.days, 0);
  EXPECT_FALSE(empty.enabled);
  EXPECT_FALSE(empty.lastCompletedAt || empty.nextDueAt);
  db.setDekRotationSchedule({.days = 30, .enabled = true, .lastCompletedAt = "2026-01-01", .nextDueAt = std::nullopt});
  db.setDekRotationSchedule({.days = 45, .enabled = true, .lastCompletedAt = "2026-01-02", .nextDueAt = "2026-02-16"});
  auto s = db.getDekRotationSchedule();
  EXPECT_EQ(s.days, 45);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.lastCompletedAt, "2026-01-02");
  EXPECT_EQ(s.nextDueAt, "2026-02-16");
  EXPECT_EQ(db.db().query("SELECT * FROM dek_rotation_schedule").size(), 1u);
}

TEST_F(LocalDbKeysTest, AuditLogListsTheNewest200) {
  LocalDb db;
  auto& d = db.db();
  d.transaction([&] {
    for (int i = 0; i < 250; ++i) {
      char ts[40];
      // One event per second: the last, i = 249, is stamped 00:04:09, since 249 / 60 is 4 and 249
      // % 60 is 9. That is the stamp expected right after the four June events.
      std::snprintf(ts, sizeof ts, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
      d.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES (?, 'e', 'ok')", {ts});
    }
  });
  // Two events in one instant: the later id comes first.
  d.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES ('2026-06-01T00:00:00.000Z', 'first', 'ok')");
  d.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES ('2026-06-01T00:00:00.000Z', 'second', 'ok')");
  // Stamps show microseconds only when they are not zero; as text the
  // shorter stamp of one millisecond would sort after the longer one.
  d.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES ('2026-06-01T00:00:01.123Z', 'third', 'ok')");
  // SQLite's date functions work in whole milliseconds, so this stamp ties with the previous one
  // at .123 and the higher id puts "fourth" first.
  d.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES ('2026-06-01T00:00:01.123400Z', 'fourth', 'ok')");
  auto events = db.listEncryptionAuditEvents();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0]["event_type"], "fourth");
  EXPECT_EQ(events[1]["event_type"], "third");
  EXPECT_EQ(events[2]["event_type"], "second");
  EXPECT_EQ(events[3]["event_type"], "first");
  EXPECT_EQ(events[4]["timestamp"], "2026-01-01T00:04:09.000Z");
  // The count has no limit of 200: 250 events from the loop plus the four added after it.
  EXPECT_EQ(db.countEncryptionAuditEvents(), 254);

  db.appendEncryptionAuditEvent(std::nullopt, "unlock", R"({"via":"keystore"})", "success");
  // Looked up by type and not by place in the list, because this event is stamped with the real
  // clock, which may fall before or after the fixed stamps above.
  auto newest = db.db().query("SELECT * FROM encryption_audit_log WHERE event_type = 'unlock'").front();
  EXPECT_EQ(newest["event_type"], "unlock");
  EXPECT_EQ(newest["detail"], nullptr);
  EXPECT_EQ(newest["timestamp"].get<std::string>().back(), 'Z');
  db.clearEncryptionAuditLog();
  EXPECT_EQ(db.countEncryptionAuditEvents(), 0);
}

// Marking a version twice must not fail, and the match is on the whole text: skipping "1.28.0"
// does not skip "1.28".
TEST_F(LocalDbKeysTest, UpdateSkipAndSnooze) {
  LocalDb db;
  EXPECT_FALSE(db.isUpdateSkipped("1.28.0"));
  db.markUpdateSkipped("1.28.0");
  db.markUpdateSkipped("1.28.0");
  EXPECT_TRUE(db.isUpdateSkipped("1.28.0"));
  EXPECT_FALSE(db.isUpdateSkipped("1.28"));

  EXPECT_FALSE(db.getUpdateSnooze());
  // Cut to microseconds because the clock may tick finer than the stored text can hold; otherwise
  // the equality check after the round trip could fail.
  auto until = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) + std::chrono::hours(24);
  db.setUpdateSnooze(until);
  auto stored = db.db().query("SELECT snoozed_until FROM update_snooze").front()["snoozed_until"].get<std::string>();
  EXPECT_EQ(stored.back(), 'Z');
  EXPECT_EQ(db.getUpdateSnooze(), SystemTime(until));
  // Text that is not a time reads as no snooze instead of throwing, and so does an empty value.
  db.db().execute("UPDATE update_snooze SET snoozed_until = 'later'");
  EXPECT_FALSE(db.getUpdateSnooze());
  db.db().execute("UPDATE update_snooze SET snoozed_until = ''");
  EXPECT_FALSE(db.getUpdateSnooze());
}

TEST_F(LocalDbKeysTest, ConnectivityResultIsStoredAsJsonAndBadTextReadsAsAbsent) {
  LocalDb db;
  EXPECT_FALSE(db.getConnectivityResult());
  db.saveConnectivityResult({.success = false, .latencyMs = 321, .testedAt = IsoTime::localNow(), .error = "get",
                             .errorDetail = "HTTP 500"});
  auto r = db.getConnectivityResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->latencyMs, 321);
  EXPECT_EQ(r->error, "get");
  // Four ways to be unusable: not JSON at all, empty text, JSON that is not an object, and an
  // object whose "success" is not a boolean. Each must read as absent without an exception.
  // Writing through saveSetting works because the result lives in the settings table under this
  // key.
  for (const char* bad : {"not json", "", "[1]", R"({"success": "yes"})"}) {
    db.saveSetting("connectivity_last_result", bad);
    EXPECT_FALSE(db.getConnectivityResult()) << bad;
  }
}

}  // namespace
}  // namespace corvane
