/*
 * Pins down how a BackupSet is read from a JSON row, built from named fields, copied with changes
 * and written back as a row. The reading tests mostly go through read(), which lays a few keys
 * over a minimal row, so a case states just what it is about. The row, round-trip and copy tests
 * start from fullSet(), which fills nearly every field. Together they fix two policies for
 * unusable values: some keys fall back, others throw.
 */
#include "models/backup_set.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using BackupSetTest = testing::ScratchEnvTest;

// The smallest row these tests read with success. The name cannot go: RejectsWrongTypesAndBadTimes
// expects a row with an id alone to throw.
Json baseRow() { return Json{{"id", "s1"}, {"name", "Docs"}}; }

// The row is taken by value, so the merge works on a copy. A key present in both takes the value
// from extra; an empty object changes nothing.
Json with(Json row, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
  return row;
}

BackupSet read(const Json& extra) { return BackupSet::fromJson(with(baseRow(), extra)); }

// The order under test is the destinations list, then destination_id with destination_path, then
// cloud. A list counts only if it yields a usable entry: "[]", broken text and "[1,2]" all give
// way to the columns. An unknown id such as "s3" ends at cloud rather than throwing.
TEST_F(BackupSetTest, DestinationsResolveFromListOrOlderColumns) {
  struct Case {
    const char* name;
    Json extra;
    BackupDestination kind;
    std::optional<std::string> path;
    // Entries kept, not entries given: the list of two objects with a 3 between them counts 2.
    std::size_t count;
  } cases[] = {
      {"neither list nor id", Json::object(), BackupDestination::cloud, std::nullopt, 1},
      {"empty list text, local id", {{"destinations", "[]"}, {"destination_id", "local_pc"}, {"destination_path", "D:\\B"}},
       BackupDestination::localPc, "D:\\B", 1},
      {"list text not JSON", {{"destinations", "{oops"}, {"destination_id", "network_pc"}}, BackupDestination::networkPc,
       std::nullopt, 1},
      {"list of numbers", {{"destinations", "[1,2]"}, {"destination_id", "one_drive"}}, BackupDestination::oneDrive,
       std::nullopt, 1},
      {"unknown id", {{"destination_id", "s3"}}, BackupDestination::cloud, std::nullopt, 1},
      {"empty path", {{"destination_id", "local_pc"}, {"destination_path", ""}}, BackupDestination::localPc,
       std::nullopt, 1},
      {"list given as list", {{"destinations", Json::parse(R"([{"destination_id":"azure_blob"},3,{"destination_id":"local_pc","local_path":"/x"}])")}},
       BackupDestination::azureBlob, std::nullopt, 2},
      {"list wins over columns",
       {{"destinations", R"([{"destination_id":"google_drive","local_path":"/g"}])"}, {"destination_id", "local_pc"}},
       BackupDestination::googleDrive, "/g", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = read(c.extra);
    EXPECT_EQ(set.destination(), c.kind);
    EXPECT_EQ(set.destinationPath(), c.path);
    EXPECT_EQ(set.destinations().size(), c.count);
  }
}

// A missing vss, email or remote dirty flag is on. The number 0 turns them off, but the text "0"
// leaves vss on, and enabled is stricter: 2 counts as off. Unusable optional values become absent,
// so "fast" gives no bandwidth limit, while 512.9 is cut to 512 and "2048" is read as a number.
TEST_F(BackupSetTest, ReadsFlagsAndLooseValuesTableDriven) {
  struct Case {
    const char* name;
    Json extra;
    std::function<bool(const BackupSet&)> check;
  } cases[] = {
      {"vss missing is on", Json::object(), [](const BackupSet& s) { return s.vssEnabled(); }},
      {"vss 0 is off", {{"vss_enabled", 0}}, [](const BackupSet& s) { return !s.vssEnabled(); }},
      {"vss false is off", {{"vss_enabled", false}}, [](const BackupSet& s) { return !s.vssEnabled(); }},
      {"vss text 0 is on", {{"vss_enabled", "0"}}, [](const BackupSet& s) { return s.vssEnabled(); }},
      {"email 0 is off", {{"email_notification", 0}}, [](const BackupSet& s) { return !s.emailNotification(); }},
      {"email missing is on", Json::object(), [](const BackupSet& s) { return s.emailNotification(); }},
      {"email null is on", {{"email_notification", nullptr}}, [](const BackupSet& s) { return s.emailNotification(); }},
      {"enabled true", {{"enabled", true}}, [](const BackupSet& s) { return s.enabled(); }},
      {"enabled 2 is off", {{"enabled", 2}}, [](const BackupSet& s) { return !s.enabled(); }},
      {"remote dirty missing", Json::object(), [](const BackupSet& s) { return s.remoteDirty(); }},
      {"remote dirty 0", {{"remote_dirty", 0}}, [](const BackupSet& s) { return !s.remoteDirty(); }},
      {"bandwidth fraction", {{"bandwidth_limit_kbps", 512.9}},
       [](const BackupSet& s) { return s.bandwidthLimitKbps() == 512; }},
      {"bandwidth text", {{"bandwidth_limit_kbps", "2048"}},
       [](const BackupSet& s) { return s.bandwidthLimitKbps() == 2048; }},
      {"bandwidth other text", {{"bandwidth_limit_kbps", "fast"}},
       [](const BackupSet& s) { return !s.bandwidthLimitKbps(); }},
      {"bandwidth list", {{"bandwidth_limit_kbps", Json::array()}},
       [](const BackupSet& s) { return !s.bandwidthLimitKbps(); }},
      {"paused until not a time", {{"paused_until", "soon"}}, [](const BackupSet& s) { return !s.pausedUntil(); }},
      {"metadata empty object", {{"type_metadata", "{}"}},
       [](const BackupSet& s) { return s.typeMetadata() && s.typeMetadata()->empty(); }},
      {"metadata list text", {{"type_metadata", "[]"}}, [](const BackupSet& s) { return !s.typeMetadata(); }},
      {"metadata empty text", {{"type_metadata", ""}}, [](const BackupSet& s) { return !s.typeMetadata(); }},
      {"metadata map", {{"type_metadata", {{"vm", "a"}}}},
       [](const BackupSet& s) { return s.typeMetadata() && (*s.typeMetadata())["vm"] == "a"; }},
      {"last synced not a time", {{"last_synced_at", 17}}, [](const BackupSet& s) { return !s.lastSyncedAt(); }},
      {"defaults", Json::object(),
       [](const BackupSet& s) {
         return s.backupType() == "file" && s.scheduleType() == "daily" && s.includePaths().empty() &&
                s.fileCount() == 0 && !s.isServerBackup();
       }},
      {"server type", {{"backup_type", "hyperv"}}, [](const BackupSet& s) { return s.isServerBackup(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read(c.extra))) << c.name;
}

// A value of the wrong type, or a missing name, is an InvalidArgumentError; time text that does
// not parse is a FormatError. This is stricter than paused_until and last_synced_at, where the
// table above expects a bad value to read as absent.
TEST_F(BackupSetTest, RejectsWrongTypesAndBadTimes) {
  EXPECT_THROW(BackupSet::fromJson(Json{{"id", 1}, {"name", "x"}}), InvalidArgumentError);
  EXPECT_THROW(BackupSet::fromJson(Json{{"id", "x"}}), InvalidArgumentError);
  // The text holds a valid JSON list of one path and is refused all the same: unlike destinations,
  // include_paths must come as a real list.
  EXPECT_THROW(read({{"include_paths", "[\"C:\\\\\"]"}}), InvalidArgumentError);  // undecoded text
  EXPECT_THROW(read({{"include_paths", Json::array({1})}}), InvalidArgumentError);
  EXPECT_THROW(read({{"schedule_time", 9}}), InvalidArgumentError);
  EXPECT_THROW(read({{"file_count", "12"}}), InvalidArgumentError);
  EXPECT_THROW(read({{"last_run", "soon"}}), FormatError);
  EXPECT_THROW(read({{"schedule_date", "32/13"}}), FormatError);
}

BackupSet fullSet() {
  // Values differ from the defaults the other tests show, such as sql for file and vss off, so a
  // field lost on the way appears as a difference. The size, 1,099,511,627,776, does not fit in 32
  // bits. Designated initializers must keep the order in which the fields are declared.
  return BackupSet({
      .id = "set-1",
      .name = "Server",
      .backupType = "sql",
      .typeMetadata = Json{{"instance", "SQLEXPRESS"}, {"databases", Json::array({"a", "b"})}},
      .includePaths = {"C:\\Data", "D:\\Más"},
      .excludePatterns = {"*.tmp"},
      .enabled = false,
      .scheduleType = "weekly",
      .scheduleTime = "02:30",
      .scheduleDayOfWeek = 3,
      .scheduleDayOfMonth = 14,
      .scheduleDate = IsoTime::parse("2026-01-02T03:04:05.678"),
      .lastRun = IsoTime::parse("2026-01-03T04:05:06.123456Z"),
      .lastRunStatus = "completed",
      .fileCount = 12,
      .totalSizeBytes = 1LL << 40,
      .destinations = {DestinationConfig(BackupDestination::localPc, "E:\\Backups"),
                       DestinationConfig(BackupDestination::s3Compatible, std::nullopt,
                                         Json{{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"},
                                              {"access_key", "AK"}, {"secret_key", "SK"}})},
      .cdpEnabled = true,
      .vssEnabled = false,
      .emailNotification = false,
      .emailOnlyOnFailure = true,
      .pausedUntil = IsoTime::parse("2026-02-01T00:00:00.000"),
      .lastRunLogPath = "/logs/x.log",
      .owningDeviceId = "dev-1",
      .isRemoteMirror = true,
      .lastSyncedAt = IsoTime::parse("2026-01-04T00:00:00.000Z"),
      .remoteDirty = false,
      .bandwidthLimitKbps = 4096,
  });
}

// Comparing the keys as a vector checks order as well as presence, so a column added or moved in
// toJson needs the same change in this list.
TEST_F(BackupSetTest, RowFormHasTheColumnKeysInOrder) {
  auto row = fullSet().toJson();
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected = {
      "id", "name", "backup_type", "type_metadata", "include_paths", "exclude_patterns", "enabled", "schedule_type",
      "schedule_time", "schedule_day_of_week", "schedule_day_of_month", "schedule_date", "last_run",
      "last_run_status", "file_count", "total_size_bytes", "destinations", "destination_id", "destination_path",
      "cdp_enabled", "vss_enabled", "email_notification", "email_only_on_failure", "paused_until",
      "last_run_log_path", "owning_device_id", "is_remote_mirror", "last_synced_at", "remote_dirty",
      "bandwidth_limit_kbps"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(row["destination_id"], "local_pc");
  EXPECT_EQ(row["destination_path"], "E:\\Backups");
  EXPECT_EQ(Json::parse(row["destinations"].get<std::string>()).size(), 2u);
  EXPECT_EQ(row["enabled"], 0);
  EXPECT_EQ(row["last_run"], "2026-01-03T04:05:06.123456Z");
  EXPECT_EQ(row["schedule_date"], "2026-01-02T03:04:05.678");
  // Also shows that keys keep their insertion order: sorted, databases would come before instance.
  EXPECT_EQ(row["type_metadata"], R"({"instance":"SQLEXPRESS","databases":["a","b"]})");
}

// Compares rows rather than sets, so it catches what toJson writes and fromJson loses. The minimal
// set covers absent values, the full one present values.
TEST_F(BackupSetTest, RowRoundTripsThroughTheModel) {
  for (const BackupSet& set : {fullSet(), BackupSet({.id = "m", .name = "Minimal"})}) {
    Json row = set.toJson();
    EXPECT_EQ(BackupSet::fromJson(row).toJson(), row) << set.name();
  }
}

TEST_F(BackupSetTest, CopyWithReplacesClearsAndKeeps) {
  auto set = fullSet();
  auto same = set.copyWith({});
  EXPECT_EQ(same.toJson(), set.toJson());

  // The clear flag wins over a value passed in the same call. It is needed because a field left
  // empty in the changes means keep, not clear.
  auto cleared = set.copyWith({.pausedUntil = IsoTime::localNow(), .clearPausedUntil = true,
                               .clearBandwidthLimitKbps = true});
  EXPECT_FALSE(cleared.pausedUntil());
  EXPECT_FALSE(cleared.bandwidthLimitKbps());
  EXPECT_EQ(cleared.lastRunLogPath(), set.lastRunLogPath());

  auto renamed = set.copyWith({.name = "New", .fileCount = 99});
  EXPECT_EQ(renamed.name(), "New");
  EXPECT_EQ(renamed.fileCount(), 99);
  EXPECT_EQ(renamed.id(), "set-1");
  EXPECT_TRUE(renamed.isRemoteMirror());
  EXPECT_EQ(renamed.typeMetadata(), set.typeMetadata());

  // An empty list is not stored: the set falls back to a single cloud destination, as it does when
  // built without one.
  auto emptyList = set.copyWith({.destinations = std::vector<DestinationConfig>{}});
  ASSERT_EQ(emptyList.destinations().size(), 1u);
  EXPECT_EQ(emptyList.destination(), BackupDestination::cloud);

  // A new primary by path keeps the kind and the other destinations.
  auto moved = set.copyWith({.destinationPath = "F:\\New"});
  // ASSERT stops the test here if the second entry is gone, since indexing it below would be out
  // of range.
  ASSERT_EQ(moved.destinations().size(), 2u);
  EXPECT_EQ(moved.destination(), BackupDestination::localPc);
  EXPECT_EQ(moved.destinationPath(), "F:\\New");
  EXPECT_EQ(moved.destinations()[1], set.destinations()[1]);

  auto rekind = set.copyWith({.destinationId = "network_pc"});
  EXPECT_EQ(rekind.destination(), BackupDestination::networkPc);
  EXPECT_EQ(rekind.destinationPath(), "E:\\Backups");
}

// With no destinations list the constructor builds one entry from destinationId and
// destinationPath, or cloud when there is no id. An empty path is treated as absent, as in rows.
TEST_F(BackupSetTest, ConstructorFallsBackToOneDestination) {
  EXPECT_EQ(BackupSet({.id = "a", .name = "a"}).destination(), BackupDestination::cloud);
  auto local = BackupSet({.id = "a", .name = "a", .destinationId = "local_pc", .destinationPath = "/b"});
  EXPECT_EQ(local.destination(), BackupDestination::localPc);
  EXPECT_EQ(local.destinationPath(), "/b");
  auto noPath = BackupSet({.id = "a", .name = "a", .destinationId = "local_pc", .destinationPath = ""});
  EXPECT_FALSE(noPath.destinationPath());
}

}  // namespace
}  // namespace corvane
