/*
 * Pins two routes to a backup version identifier of the form MM/DD/YYYY-HH:MM: reading it from a
 * labelled line of tool output, and deriving it from backup folder names. Both give an empty
 * optional when nothing qualifies, and the strict format check is also tested by itself.
 */
#include "services/wsb/wbadmin_output.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WbadminOutputTest, VersionIdentifierPerLineStrictly) {
  struct Case {
    std::string output;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"Backup done.\r\nVersion identifier: 01/15/2024-08:30\r\nSummary:\r\n", "01/15/2024-08:30"},
      {"version   IDENTIFIER :01/15/2024-08:30", "01/15/2024-08:30"},
      {"  Version identifier:  01/15/2024-08:30  \r\n", "01/15/2024-08:30"},
      // A digit line after it is not swallowed: the id stays strict.
      {"Version identifier: 01/15/2024-08:30\r\n2 volumes were backed up.\r\n", "01/15/2024-08:30"},
      {"Version identifier: 01/15/2024-08:30\r\n------------------\r\n", "01/15/2024-08:30"},
      // The value may not continue on the next line or carry more.
      {"Version identifier:\r\n01/15/2024-08:30\r\n", std::nullopt},
      {"Version identifier: 01/15/2024-08:30:12\r\n", std::nullopt},
      {"Version identifier: 1/15/2024-08:30\r\n", std::nullopt},
      {"Version identifier: 01-15-2024 08:30\r\n", std::nullopt},
      {"Version identifier: 13/15/2024-08:30\r\n", std::nullopt},
      {"Version identifier: 02/30/2024-08:30\r\n", std::nullopt},
      {"Version identifier: 01/15/2024-24:00\r\n", std::nullopt},
      {"Versionidentifier: 01/15/2024-08:30\r\n", std::nullopt},
      {"Versionskennung: 01/15/2024-08:30\r\n", std::nullopt},  // a localized label
      {"The Version identifier: 01/15/2024-08:30\r\n", std::nullopt},
      // The first qualifying line wins; a malformed one before it is passed over.
      {"Version identifier: 99/99/2024-08:30\r\nVersion identifier: 02/29/2024-23:59\r\n", "02/29/2024-23:59"},
      {"", std::nullopt},
  };
  // The output is streamed into the message because all rows share this one loop; without it a
  // failure would not tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(extractVersionId(c.output), c.id) << c.output;
}

TEST(WbadminOutputTest, StrictIdentifiers) {
  EXPECT_TRUE(isStrictVersionId("01/15/2024-08:30"));
  EXPECT_TRUE(isStrictVersionId("02/29/2024-00:00"));
  // 2023 has no 29 February while 2024 does, so the day is checked against the real calendar.
  EXPECT_FALSE(isStrictVersionId("02/29/2023-00:00"));
  EXPECT_FALSE(isStrictVersionId("01/15/2024-08:60"));
  EXPECT_FALSE(isStrictVersionId("01/15/2024 08:30"));
  EXPECT_FALSE(isStrictVersionId(""));
}

TEST(WbadminOutputTest, VersionFromTheNewestBackupFolder) {
  // The later stamp wins and its fields are reordered: 2024-01-16 090000 becomes 01/16/2024-09:00.
  EXPECT_EQ(versionIdFromBackupFolders({"Backup 2024-01-15 083012", "Backup 2024-01-16 090000", "Catalog"}),
            "01/16/2024-09:00");
  // A run of spaces or a tab may separate the parts, and seconds are cut, not rounded: 235959
  // gives 23:59.
  EXPECT_EQ(versionIdFromBackupFolders({"Backup  2023-12-31\t235959"}), "12/31/2023-23:59");
  // Each name fails for its own reason: month 13, a four-digit time, no stamp, a trailing letter,
  // a lower-case b. Unlike the output label, the folder prefix is case-sensitive.
  EXPECT_EQ(versionIdFromBackupFolders({"Backup 2024-13-01 000000", "Backup 2024-01-15 0830", "Logs",
                                        "Backup 2024-01-15 083012x", "backup 2024-01-15 083012"}),
            std::nullopt);
  EXPECT_EQ(versionIdFromBackupFolders({}), std::nullopt);
}

}  // namespace
}  // namespace corvane
