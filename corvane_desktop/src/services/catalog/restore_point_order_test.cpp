#include "services/catalog/restore_point_order.h"

#include <gtest/gtest.h>

#include "services/catalog/manifest_info.h"

namespace corvane {
namespace {

constexpr std::int64_t kMidnightUtc = 1792886400000;  // 2026-10-25T00:00:00Z
constexpr std::int64_t kNowMs = kMidnightUtc + 90 * 60000;  // 01:30Z

// A restore point named by `key` whose completed_at reads `completed` (the
// writer's wall-clock text, read in this process's zone).
ManifestInfo pointOf(const std::string& key, const std::string& completed) {
  const IsoTime at = *IsoTime::parse(completed);
  return ManifestInfo{.key = key,
                      .type = "file",
                      .backupSetId = "s",
                      .backupSetName = "Docs",
                      .destinationId = "local",
                      .destination = "Folder",
                      .backupSet = BackupSet({.id = "s", .name = "Docs"}),
                      .startedAt = at,
                      .completedAt = at,
                      .files = {},
                      .includePaths = {},
                      .storagePrefix = std::nullopt,
                      .manifest = Json::object()};
}

std::string keyOf(std::int64_t ms) { return "users/u/sets/s/manifests/" + std::to_string(ms) + ".json"; }

TEST(RestorePointOrderTest, RunNumbersOfKeys) {
  EXPECT_EQ(runNumberOfManifestKey(keyOf(kNowMs)), kNowMs);
  EXPECT_EQ(runNumberOfManifestKey("1.json"), 1);
  EXPECT_EQ(runNumberOfKey("users/u/sets/s/packs/42.pack", ".pack"), 42);
  for (const char* odd : {"users/u/sets/s/manifests/.json", "users/u/sets/s/manifests/12a.json",
                          "users/u/sets/s/manifests/12.json.tmp", "users/u/sets/s/manifests/1234567890123456789.json",
                          "users/u/sets/s/manifests/-5.json"}) {
    EXPECT_EQ(runNumberOfManifestKey(odd), std::nullopt) << odd;
  }
}

// Summer time ends in Berlin at 03:00 CEST = 02:00 CET: a run at 02:40 CEST
// (00:40 UTC) is older than one at 02:20 CET (01:20 UTC), though its
// wall-clock text is later. Its run number decides; so does it in any zone.
TEST(RestorePointOrderTest, OrderFollowsRunNumbersNotWallClockTexts) {
  const std::int64_t summer = kMidnightUtc + 40 * 60000;  // 00:40Z
  const std::int64_t winter = kMidnightUtc + 80 * 60000;  // 01:20Z
  std::vector<ManifestInfo> points = {pointOf(keyOf(summer), "2026-10-25T02:40:00.781"),
                                      pointOf(keyOf(winter), "2026-10-25T02:20:00.100")};
  sortNewestFirst(points, fromEpochMillis(winter + 60000));
  EXPECT_EQ(points[0].key, keyOf(winter));
  EXPECT_EQ(restorePointVersion(points[0]), winter);
  EXPECT_EQ(restorePointVersion(points[1]), summer);
}

TEST(RestorePointOrderTest, APointAheadOfTheClockGoesLastAndIsNoted) {
  const std::int64_t tenYears = 10LL * 365 * 24 * 3600 * 1000;
  std::vector<ManifestInfo> points = {pointOf(keyOf(kNowMs + tenYears), "2036-10-22T02:00:00.000"),
                                      pointOf(keyOf(kNowMs - 120000), "2026-10-25T02:19:00.000"),
                                      pointOf(keyOf(kNowMs + tenYears + 5), "2036-10-22T02:00:01.000"),
                                      pointOf(keyOf(kNowMs - 60000), "2026-10-25T02:20:00.000")};
  const SystemTime now = fromEpochMillis(kNowMs);
  sortNewestFirst(points, now);
  EXPECT_EQ(points[0].key, keyOf(kNowMs - 60000));
  EXPECT_EQ(points[1].key, keyOf(kNowMs - 120000));
  EXPECT_EQ(points[2].key, keyOf(kNowMs + tenYears + 5));
  EXPECT_EQ(points[3].key, keyOf(kNowMs + tenYears));
  EXPECT_FALSE(restorePointAheadOfClock(points[0], now));
  EXPECT_TRUE(restorePointAheadOfClock(points[2], now));
  // Within the tolerance two clocks that disagree a little are ordered as
  // they say.
  const std::int64_t slightly = kNowMs + 5 * 60000;
  EXPECT_FALSE(restorePointAheadOfClock(pointOf(keyOf(slightly), "2026-10-25T02:26:00.000"), now));
  EXPECT_TRUE(newerRunNumber(slightly, kNowMs - 60000, kNowMs));
  // Past it (the margin by which the due rule takes a last run for one in
  // the future) a point 6 or 40 minutes ahead is no newest point.
  for (const std::int64_t minutes : {6, 40}) {
    const std::int64_t fast = kNowMs + minutes * 60000;
    EXPECT_TRUE(restorePointAheadOfClock(pointOf(keyOf(fast), "2026-10-25T02:27:00.000"), now)) << minutes;
    EXPECT_FALSE(newerRunNumber(fast, kNowMs - 60000, kNowMs)) << minutes;
  }
}

TEST(RestorePointOrderTest, ManifestKeysOrderedAlike) {
  const std::int64_t tenYears = 10LL * 365 * 24 * 3600 * 1000;
  const std::vector<std::string> keys = {keyOf(kNowMs - 5), keyOf(kNowMs + tenYears), "users/u/sets/s/manifests/x.json",
                                         keyOf(kNowMs - 9)};
  EXPECT_EQ(newestManifestKey(keys, kNowMs), keyOf(kNowMs - 5));
  EXPECT_EQ(newestManifestKey({}, kNowMs), std::nullopt);
  EXPECT_TRUE(newerManifestKey(keyOf(kNowMs - 9), keyOf(kNowMs + tenYears), kNowMs));
  EXPECT_TRUE(newerManifestKey(keyOf(kNowMs + tenYears), "users/u/sets/s/manifests/x.json", kNowMs));
}

// The number a point goes by is its run number; the number earlier builds
// showed (completed_at read in the viewer's zone) still finds it, and an
// exact run number wins over such an older number of another point.
TEST(RestorePointOrderTest, VersionsFoundByRunNumberAndByTheNumberShownBefore) {
  const ManifestInfo a = pointOf(keyOf(kNowMs), "2026-10-25T02:21:55.000");
  const std::int64_t shownBefore = epochMillis(a.completedAt.time);
  ManifestInfo b = pointOf(keyOf(shownBefore), "2026-10-25T03:00:00.000");
  const std::vector<ManifestInfo> points = {a, b};
  EXPECT_EQ(findRestorePointByVersion(points, kNowMs), 0U);
  EXPECT_EQ(findRestorePointByVersion(points, shownBefore), 1U);
  EXPECT_EQ(findRestorePointByVersion({a}, shownBefore), 0U);
  EXPECT_EQ(findRestorePointByVersion({a}, 12345), std::nullopt);
  // A key that names no number goes by completed_at, as before.
  const ManifestInfo odd = pointOf("users/u/sets/s/manifests/legacy.json", "2026-10-25T02:21:55.000");
  EXPECT_EQ(restorePointVersion(odd), shownBefore);
}

}  // namespace
}  // namespace corvane
