// The Restore page's pure texts: sizes at their unit edges, and the notices'
// singular and plural forms.
#include <gtest/gtest.h>

#include "ui/screens/backup/qstring_print_for_tests.h"
#include "ui/screens/restore/restore_texts.h"

namespace corvane::ui {
namespace restore_texts_cases {

TEST(RestoreTextsTest, SizesChangeUnitAtTheirEdges) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_formatBytes(bytes), QString::fromUtf8(text)) << bytes;
}

TEST(RestoreTextsTest, NoticesTakeTheirSingularForOne) {
  EXPECT_EQ(lockedNoticeText(1),
            QStringLiteral("1 additional backup hidden — encryption is locked. Open Settings → Backup Encryption to "
                           "unlock."));
  EXPECT_EQ(lockedOnlyTitle(1), QStringLiteral("1 backup require encryption unlock"));
  EXPECT_EQ(lockedOnlyTitle(3), QStringLiteral("3 backups require encryption unlock"));
  EXPECT_EQ(listingGapsText(1, ""), QStringLiteral("1 backup could not be read and is not listed."));
  EXPECT_EQ(listingGapsText(2, "Could not read destination S3-Compatible (2 of set \"Docs\"): 503"),
            QStringLiteral("2 backups could not be read and are not listed. Could not read destination "
                           "S3-Compatible (2 of set \"Docs\"): 503. Backups stored there may be missing from this "
                           "list."));
  EXPECT_EQ(listingGapsText(0, ""), QString());
  EXPECT_EQ(formatDate(QDate(2026, 3, 5)), QStringLiteral("05/03/2026"));
}

}  // namespace restore_texts_cases
}  // namespace corvane::ui
