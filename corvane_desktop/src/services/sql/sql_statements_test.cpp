// The statements a SQL Server run sends, the "-S" target check and the
// reading of msdb's answer.

#include "services/sql/sql_statements.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The path and the looked-up name each hold a quote that must come out doubled, while "$(PATH)"
// must pass through unchanged as a plain database name.
TEST(SqlStatements, BackupStatementsQuoteThePathAndBracketTheName) {
  EXPECT_EQ(backupStatement("full", "Sales", "C:\\P\\O'x.bak", true),
            "BACKUP DATABASE [Sales] TO DISK = N'C:\\P\\O''x.bak' WITH FORMAT, COMPRESSION, CHECKSUM, STATS = 10");
  EXPECT_EQ(backupStatement("differential", "a b", "/p", false),
            "BACKUP DATABASE [a b] TO DISK = N'/p' WITH DIFFERENTIAL, CHECKSUM, STATS = 10");
  EXPECT_EQ(backupStatement("log", "$(PATH)", "/p", true), "BACKUP LOG [$(PATH)] TO DISK = N'/p' WITH COMPRESSION, STATS = 10");
  EXPECT_EQ(recoveryModelQuery("O'Brien"),
            "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'O''Brien'");
}

TEST(SqlStatements, OnlyTargetsOnThisComputerPass) {
  struct Case {
    const char* target;
    bool local;
  };
  // "DBHOST\SRV01" is remote because only the part before the backslash is compared, although the
  // instance is named like this host. "SRV01.corp.example" is remote because the whole machine
  // name must match.
  const Case cases[] = {{"SRV01", true},          {"srv01\\SQLEXPRESS", true}, {"tcp:SRV01,1433", true},
                        {".\\SQLEXPRESS", true},   {"(local)", true},           {"localhost", true},
                        {"DBHOST", false},         {"DBHOST\\SRV01", false},    {"tcp:10.0.0.5,1433", false},
                        {"SRV01.corp.example", false}};
  for (const Case& c : cases) EXPECT_EQ(targetIsThisComputer(c.target, "SRV01"), c.local) << c.target;
}

TEST(SqlStatements, ReadsMsdbRows) {
  // Nine columns, the shortest row accepted. The NULL base must stay unset, and the minus of the
  // time zone must survive.
  const auto full = parseBackupHistoryRow("D|1001|1002|1001|0|NULL|0|2024-01-15T08:30:00.123|-20");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->lsns.backupType, "full");
  EXPECT_EQ(full->lsns.lastLsn, 1002u);
  EXPECT_FALSE(full->lsns.differentialBaseLsn);
  EXPECT_EQ(full->finishDate, "2024-01-15T08:30:00.123");
  EXPECT_EQ(full->timeZone, -20);
  const auto diff = parseBackupHistoryRow("I|1100|1101|1100|1001|1001|0|2024-01-15T09:00:00.000|4");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->lsns.differentialBaseLsn, 1001u);
  EXPECT_TRUE(diff->lsns.firstForkGuid.empty()) << "a server answering without forks leaves them unrecorded";
  // Twelve columns with two different fork ids, as for a log backup that spans a fork, so the fork
  // point is filled as well.
  const auto spanning =
      parseBackupHistoryRow("L|1101|1200|1100|1001|NULL|0|2024-01-15T09:00:00.000|4|AAAA-1|BBBB-2|1150");
  ASSERT_TRUE(spanning);
  EXPECT_EQ(spanning->lsns.firstForkGuid, "AAAA-1");
  EXPECT_EQ(spanning->lsns.lastForkGuid, "BBBB-2");
  EXPECT_EQ(spanning->lsns.forkPointLsn, 1150u);
  // Equal fork ids with a NULL fork point: the ids are kept and the point stays unset.
  const auto oneFork = parseBackupHistoryRow("D|1201|1202|1201|0|NULL|0|2024-01-15T09:00:00.000|4|BBBB-2|BBBB-2|NULL");
  ASSERT_TRUE(oneFork);
  EXPECT_EQ(oneFork->lsns.lastForkGuid, "BBBB-2");
  EXPECT_FALSE(oneFork->lsns.forkPointLsn);
  // In turn: a single empty column, a first LSN that is no number, an unknown type letter, and too
  // few columns.
  for (const char* bad : {"", "D|x|2|3|0|NULL|0|t|0", "Q|1|2|3|0|NULL|0|t|0", "D|1|2"}) {
    EXPECT_FALSE(parseBackupHistoryRow(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane
