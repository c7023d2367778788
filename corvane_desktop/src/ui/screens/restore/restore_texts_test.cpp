// The Restore page's pure texts: sizes at their unit edges, and the notices'
// singular and plural forms.
#include <gtest/gtest.h>

#include "services/restore/unreadable_destinations.h"
#include "ui/screens/backup/qstring_print_test_fixture.h"
#include "ui/screens/restore/restore_progress_views.h"
#include "ui/screens/restore/restore_texts.h"

namespace corvane::ui {
namespace restore_texts_cases {

// Pins both sides of each unit change. The unit follows the exact byte count and rounding comes
// after, so one byte below 1 MiB reads "1024.0 KB", not "1.0 MB". 5,368,709,120 is five times
// 1,073,741,824, hence "5.00 GB".
TEST(RestoreTextsTest, SizesChangeUnitAtTheirEdges) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"}};
  // The streamed byte count names the failing row of the table.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(RestoreTextsTest, NoticesTakeTheirSingularForOne) {
  EXPECT_EQ(lockedNoticeText(1),
            QStringLiteral("1 additional backup hidden — encryption is locked. Open Settings → Backup Encryption to "
                           "unlock."));
  EXPECT_EQ(lockedOnlyTitle(1), QStringLiteral("1 backup require encryption unlock"));
  EXPECT_EQ(lockedOnlyTitle(3), QStringLiteral("3 backups require encryption unlock"));
  EXPECT_EQ(listingGapsText(1, ""), QStringLiteral("1 backup could not be read and is not listed."));
  // The destination message goes in without a closing full stop; the function supplies it together
  // with the sentence on missing backups.
  EXPECT_EQ(listingGapsText(2, "Could not read destination S3-Compatible (2 of set \"Docs\"): 503"),
            QStringLiteral("2 backups could not be read and are not listed. Could not read destination "
                           "S3-Compatible (2 of set \"Docs\"): 503. Backups stored there may be missing from this "
                           "list."));
  EXPECT_EQ(listingGapsText(0, ""), QString());
  // The third argument counts points under an earlier key and the fourth those of another device,
  // so this call reaches only the second kind, with "it" as the pronoun.
  EXPECT_EQ(listingGapsText(0, "", 0, 1),
            QStringLiteral("1 backup is encrypted under another device's key and is not listed: restore it on the "
                           "device that owns the set."));
  // With both counts set, the earlier-key sentence must come first, and each sentence takes
  // singular or plural from its own count.
  EXPECT_EQ(listingGapsText(0, "", 1, 2),
            QStringLiteral("1 backup is encrypted under an earlier key that this machine no longer has and is not "
                           "listed. 2 backups are encrypted under another device's key and are not listed: restore "
                           "them on the device that owns the set."));
  // A destination listing fewer points than stored, after the rest.
  ManifestListResult listed;
  // The message starts in lower case and has no full stop. The expected text below shows
  // shortDestinationsMessage supplying both the capital and the stop, because listingGapsText adds
  // its text unchanged.
  listed.shortDestinations.push_back(
      {"s", "Docs", 0, "Local PC",
       "the destination folder /mnt/b lists 2 of the 3 restore points of \"Docs\" that this machine stored there; "
       "missing: 1.json (is the drive connected?)"});
  EXPECT_EQ(listingGapsText(1, "", 0, 0, shortDestinationsMessage(listed)),
            QStringLiteral("1 backup could not be read and is not listed. The destination folder /mnt/b lists 2 of "
                           "the 3 restore points of \"Docs\" that this machine stored there; missing: 1.json (is the "
                           "drive connected?)."));
  // An empty result is what makes listingGapsText leave this sentence out.
  EXPECT_EQ(shortDestinationsMessage(ManifestListResult{}), "");
  EXPECT_EQ(formatDate(QDate(2026, 3, 5)), QStringLiteral("05/03/2026"));
}

// A renamed set's older restore points read under the set's current name
// (the source card's title and the Select Files header); a point of a set
// this machine no longer holds keeps the name its manifest recorded.
TEST(RestoreTextsTest, RestorePointsReadUnderTheSetsCurrentName) {
  // The point's recorded set id and the id of the set it carries are both "s1", so the carried
  // name wins over the recorded one.
  ManifestInfo point{.key = "m/1.json",
                     .type = "file",
                     .backupSetId = "s1",
                     .backupSetName = "Docs A edited",
                     .destinationId = "local_pc",
                     .destination = "Local PC",
                     .backupSet = BackupSet({.id = "s1", .name = "Docs A v3"})};
  EXPECT_EQ(restorePointSetName(point), QStringLiteral("Docs A v3"));
  // Only the start is compared, which leaves open whether a place follows in brackets.
  EXPECT_TRUE(restorePointTitle(point).startsWith(QStringLiteral("Docs A v3  →  Local PC")))
      << restorePointTitle(point).toStdString();
  // Now the ids differ, so the carried set's name must be ignored although it is not blank.
  point.backupSet = BackupSet({.id = "other", .name = "Something else"});
  EXPECT_EQ(restorePointSetName(point), QStringLiteral("Docs A edited"));
}

TEST(RestoreTextsTest, Durations) {
  // Covers each change of form: nothing below 1 ms, negatives included, then seconds, minutes and
  // hours. 59,999 ms stays at "59 sec" because the division drops the remainder.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "—"},         {-5, "—"},          {999, "0 sec"},        {59999, "59 sec"},
      {60000, "1m 0s"}, {3599999, "59m 59s"}, {3600000, "1h 0m"}, {5430000, "1h 30m"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(ms), QString::fromUtf8(text)) << ms;
}

TEST(RestoreTextsTest, RatesAndSizes) {
  EXPECT_EQ(formatRate(0), QStringLiteral("0 B/s"));
  EXPECT_EQ(formatRate(1023), QStringLiteral("1023 B/s"));
  EXPECT_EQ(formatRate(1024), QStringLiteral("1.0 KB/s"));
  EXPECT_EQ(formatRate(1048575), QStringLiteral("1024.0 KB/s"));
  EXPECT_EQ(formatRate(1048576), QStringLiteral("1.0 MB/s"));
  // restoreSizeText comes from the progress views; these rows hold it to the same edges as
  // _formatBytes, so sizes read alike across the page.
  EXPECT_EQ(restoreSizeText(1023), QStringLiteral("1023 B"));
  EXPECT_EQ(restoreSizeText(1024), QStringLiteral("1.0 KB"));
  EXPECT_EQ(restoreSizeText(1073741823), QStringLiteral("1024.0 MB"));
  EXPECT_EQ(restoreSizeText(1073741824), QStringLiteral("1.00 GB"));
}

TEST(RestoreTextsTest, PercentWithNothingToRestoreIsZero) {
  EXPECT_EQ(restorePercent(0, 0), 0);
  // Bytes done without a total must also give 0, since the guard returns before the division.
  EXPECT_EQ(restorePercent(5, 0), 0);
  // Thirds show rounding in both directions: 33.33 goes down to 33 and 66.67 up to 67.
  EXPECT_EQ(restorePercent(1, 3), 33);
  EXPECT_EQ(restorePercent(2, 3), 67);
  EXPECT_EQ(restorePercent(10, 10), 100);
}

TEST(RestoreTextsTest, ErrorLinesShowTheCountAndTheFirstFive) {
  std::vector<std::string> seven;
  // Seven is more than the five lines shown, so the heading's total and the number of lines must
  // differ.
  for (int i = 1; i <= 7; ++i) seven.push_back("e" + std::to_string(i));
  EXPECT_EQ(restoreErrorLines(seven), (QStringList{QStringLiteral("7 errors:"), QStringLiteral("• e1"),
                                                   QStringLiteral("• e2"), QStringLiteral("• e3"),
                                                   QStringLiteral("• e4"), QStringLiteral("• e5")}));
  // A single error takes the singular in its heading.
  EXPECT_EQ(restoreErrorLines({"only"}), (QStringList{QStringLiteral("1 error:"), QStringLiteral("• only")}));
}

}  // namespace restore_texts_cases
}  // namespace corvane::ui
