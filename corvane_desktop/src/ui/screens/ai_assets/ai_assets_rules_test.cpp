// The AI tab's pure rules: the shortened path at its edges, the schedule
// and destination phrases, the wizard's byte format, the scan merge, which
// set is this device's, the golden type metadata, and an edit that keeps
// what the wizard does not own.
#include <gtest/gtest.h>

#include "ui/screens/ai_assets/ai_assets_rules.h"

namespace corvane::ui {
namespace {

// Name and provider are fillers. Without a path the candidate adds no include path to a set.
AiAssetCandidate candidate(const std::string& id, const std::string& type, bool detected, std::int64_t size = 0,
                           std::int64_t items = 0, std::optional<std::string> path = std::nullopt) {
  AiAssetCandidate c;
  c.id = id;
  c.assetType = type;
  c.provider = "p";
  c.name = id;
  c.detected = detected;
  c.sizeBytes = size;
  c.itemCount = items;
  c.sourcePath = std::move(path);
  return c;
}

TEST(AiAssetsRulesTest, ThePathIsShortenedOnlyPast64Characters) {
  // Exactly 64 characters is the longest path that must come back whole.
  const QString p64 = QString(64, QLatin1Char('a'));
  EXPECT_EQ(aiTruncatePath(p64), p64);
  QString p65;
  // Cycling through the alphabet makes neighbouring characters differ, so a cut that is off by one
  // changes the result. Here the characters at indexes 24 to 27 are dropped.
  for (int i = 0; i < 65; ++i) p65 += QChar('A' + i % 26);
  const QString cut = aiTruncatePath(p65);
  EXPECT_EQ(cut, p65.left(24) + "..." + p65.right(37));
  EXPECT_EQ(cut.size(), 64);
}

TEST(AiAssetsRulesTest, SchedulePhrases) {
  struct Case {
    BackupSetFields f;
    const char* phrase;
  };
  // The cases cover the fallbacks as well as the plain phrases: no time gives 02:00, no weekday or
  // an impossible 9 gives Mon, and no day of the month gives day 1. The capitalised "Weekly"
  // matches no known type and must come back as it is.
  const Case cases[] = {
      {{.scheduleType = "weekly", .scheduleTime = std::string("02:00"), .scheduleDayOfWeek = 7},
       "weekly on Sun at 02:00"},
      {{.scheduleType = "weekly"}, "weekly on Mon at 02:00"},
      {{.scheduleType = "biweekly", .scheduleTime = std::string("23:30"), .scheduleDayOfWeek = 9},
       "every 2 weeks on Mon at 23:30"},
      {{.scheduleType = "monthly", .scheduleTime = std::string("04:00")}, "monthly on day 1 at 04:00"},
      {{.scheduleType = "monthly", .scheduleDayOfMonth = 15}, "monthly on day 15 at 02:00"},
      {{.scheduleType = "daily", .scheduleTime = std::string("01:30")}, "daily at 01:30"},
      {{.scheduleType = "hourly"}, "every hour"},
      {{.scheduleType = "manual"}, "manually"},
      {{.scheduleType = "Weekly"}, "Weekly"},
  };
  for (const Case& c : cases) EXPECT_EQ(aiScheduleSummary(BackupSet(c.f)), c.phrase) << c.phrase;
}

TEST(AiAssetsRulesTest, DestinationPhraseNamesKindsWithoutPaths) {
  const BackupSet set({.destinations = {DestinationConfig(BackupDestination::cloud),
                                        DestinationConfig(BackupDestination::localPc, std::string("D:\\AI"))}});
  EXPECT_EQ(aiDestinationSummary(set), "Corvane Cloud + Local PC");
  // A set built without destinations still reports the cloud, so the phrase for an empty list does
  // not appear here.
  EXPECT_EQ(aiDestinationSummary(BackupSet({})), "Corvane Cloud");
}

TEST(AiAssetsRulesTest, WizardBytesHaveOneDecimalBelowTen) {
  // The values sit at the edges: 1023 is the last size in bytes, and 10 * 1024 is the first
  // without a decimal. 1,003,000 / 1024 is 979.49 and rounds down, while 5,000,000,000 bytes are
  // 4.66 GB and round up to 4.7. The last case has no larger unit to move to.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1536, "1.5 KB"},
      {10 * 1024, "10 KB"}, {1'003'000, "979 KB"},      {52'428'800, "50 MB"},
      {5'000'000'000, "4.7 GB"}, {5LL << 40, "5.0 TB"}, {2048LL << 40, "2048 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(aiFormatBytes(bytes), text) << bytes;
}

TEST(AiAssetsRulesTest, AScanSwitchesNewFindsOnAndKeepsKnownChoices) {
  std::map<std::string, bool> enabled{{"known-off", false}, {"known-on", true}};
  // The known ids are detected against their switch: the one that is off is found and the one that
  // is on is missing, so neither may follow the scan.
  mergeScan(enabled, {candidate("known-off", "t", true), candidate("known-on", "t", false),
                      candidate("new-found", "t", true), candidate("new-missing", "t", false)});
  // Comparing the whole map also proves that "new-missing" got no entry, which a lookup of the
  // other keys would not show.
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"known-off", false}, {"known-on", true}, {"new-found", true}}));
  // Found on a later scan, the missing one is switched on like any new find.
  mergeScan(enabled, {candidate("new-missing", "t", true)});
  EXPECT_TRUE(enabled.at("new-missing"));
}

TEST(AiAssetsRulesTest, GroupsFollowTheFirstOccurrenceOfTheirType) {
  // The types alternate, so grouping only adjacent candidates would give four groups instead of
  // two. One member of each type is undetected, which leaves "a" and "d" in the second call. The
  // groups point into this list, so it has to stay alive through the checks.
  const std::vector<AiAssetCandidate> list = {candidate("a", "ai_model", true), candidate("b", "x_type", false),
                                              candidate("c", "ai_model", false), candidate("d", "x_type", true)};
  const auto all = groupByType(list, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].assetType, "ai_model");
  EXPECT_EQ(all[0].members.size(), 2u);
  EXPECT_EQ(aiAssetTypeLabel(all[1].assetType), "x_type");
  const auto detected = groupByType(list, true);
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[0].members.size(), 1u);
}

TEST(AiAssetsRulesTest, OnlyThisDevicesSetIsTheTabsSet) {
  const Json mark = {{"ai_assets", true}};
  // The mirror stands before this device's own set, so taking the first marked set without asking
  // who owns it would return "theirs". "false-mark" has the key with the value false, which shows
  // that the value decides and not the key's presence.
  const std::vector<BackupSet> sets = {
      BackupSet({.id = "plain", .name = "A"}),
      BackupSet({.id = "theirs", .name = "B", .typeMetadata = mark, .isRemoteMirror = true}),
      BackupSet({.id = "false-mark", .name = "C", .typeMetadata = Json{{"ai_assets", false}}}),
      BackupSet({.id = "mine", .name = "D", .typeMetadata = mark}),
  };
  ASSERT_NE(ownAiBackupSet(sets), nullptr);
  EXPECT_EQ(ownAiBackupSet(sets)->id(), "mine");
  ASSERT_EQ(mirroredAiBackupSets(sets).size(), 1u);
  EXPECT_EQ(mirroredAiBackupSets(sets)[0]->id(), "theirs");
}

TEST(AiAssetsRulesTest, MetadataKeysInTheirOrderAndTheSuggestedName) {
  // The ids are deliberately unsorted, so sorting them anywhere would change the text below. The
  // total is 1000 + 2000 + 1,000,000 = 1,003,000.
  const std::vector<AiAssetCandidate> chosen = {candidate("b2", "t", true, 1000), candidate("a1", "t", true, 2000),
                                                candidate("c3", "t", true, 1'000'000)};
  // Comparing the dumped text pins the order of the keys too. With sorted keys "candidate_count"
  // would come before "candidate_ids".
  EXPECT_EQ(aiAssetsMetadata(chosen).dump(),
            R"({"ai_assets":true,"candidate_ids":["b2","a1","c3"],"candidate_count":3,"total_size_bytes":1003000})");
  EXPECT_EQ(aiSuggestedName(std::string("WS-07")), "AI Assets — WS-07");
  EXPECT_EQ(aiSuggestedName(std::string()), "AI Assets");
  EXPECT_EQ(aiSuggestedName(std::nullopt), "AI Assets");
}

TEST(AiAssetsRulesTest, AnEditKeepsWhatTheWizardDoesNotShow) {
  // The switch and the excludes differ from what a new set gets, so an edit that took the creating
  // path would fail the checks below.
  const BackupSet stored({.id = "ai",
                          .name = "Old",
                          .typeMetadata = Json{{"ai_assets", true}},
                          .includePaths = {"/old"},
                          .excludePatterns = {"*.bak"},
                          .enabled = false,
                          .lastRunStatus = std::string("completed"),
                          .emailNotification = false,
                          .owningDeviceId = std::string("dev-1"),
                          .bandwidthLimitKbps = 512});
  AiSetChoice choice{{candidate("x", "ai_model", true, 10, 2, std::string("/models"))},
                     WizardDestinations{},
                     WizardSchedule{.type = QStringLiteral("weekly"), .time = QStringLiteral("03:00"), .dayOfWeek = 6},
                     QStringLiteral("New")};
  // The id passed here must be ignored, since the stored set keeps its own.
  const BackupSet edited = aiBackupSet(choice, stored, "unused");
  EXPECT_EQ(edited.id(), "ai");
  EXPECT_EQ(edited.name(), "New");
  EXPECT_EQ(edited.includePaths(), std::vector<std::string>{"/models"});
  EXPECT_EQ(edited.scheduleType(), "weekly");
  EXPECT_EQ(edited.scheduleDayOfWeek(), std::optional<std::int64_t>(6));
  EXPECT_EQ(edited.fileCount(), 2);
  EXPECT_EQ(edited.totalSizeBytes(), 10);
  // The stored metadata had no "candidate_ids", so this list can only come from the choice.
  EXPECT_EQ((*edited.typeMetadata())["candidate_ids"], Json::array({"x"}));
  EXPECT_FALSE(edited.enabled());
  EXPECT_FALSE(edited.emailNotification());
  EXPECT_EQ(edited.bandwidthLimitKbps(), std::optional<std::int64_t>(512));
  EXPECT_EQ(edited.excludePatterns(), std::vector<std::string>{"*.bak"});
  EXPECT_EQ(edited.owningDeviceId(), std::optional<std::string>("dev-1"));
  EXPECT_EQ(edited.lastRunStatus(), std::optional<std::string>("completed"));

  // The same choice without a stored set takes the creating path: the given id is used, and the
  // switch, VSS and excludes get their starting values.
  const BackupSet created = aiBackupSet(choice, std::nullopt, "42");
  EXPECT_EQ(created.id(), "42");
  EXPECT_TRUE(created.enabled());
  EXPECT_TRUE(created.vssEnabled());
  EXPECT_EQ(created.excludePatterns(), (std::vector<std::string>{"*.tmp", "*.lock"}));
  // The choice holds a default WizardDestinations, so this also pins that the cloud is its first
  // entry.
  EXPECT_EQ(created.destinations().front().destination(), BackupDestination::cloud);
}

}  // namespace
}  // namespace corvane::ui
