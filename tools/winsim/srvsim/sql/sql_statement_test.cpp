// The simulated server's front end: the tokenizer's literals and
// identifiers, and the closed set of statement shapes (anything else is
// "Incorrect syntax", so drift in what the agent sends shows).

#include "sql/sql_statement.h"

#include <gtest/gtest.h>

namespace srvsim {
namespace {

// Counting from 0, the tokens are BACKUP, [a]]b], TO, DISK, =, the path, the semicolon, select,
// 'plain' and the closing end token. That makes ten, hence the size check before t[8] is read.
TEST(SqlTokenizer, DecodesLiteralsAndBracketedIdentifiers) {
  const auto t = tokenizeSql("BACKUP [a]]b] TO DISK = N'C:\\x''y.bak'; select 'plain'");
  ASSERT_GE(t.size(), 10u);
  EXPECT_EQ(t[1].kind, TokenKind::bracketed);
  EXPECT_EQ(t[1].text, "a]b");
  EXPECT_EQ(t[5].kind, TokenKind::string);
  EXPECT_TRUE(t[5].national);
  // The C++ literal first reduces the double backslash to one, then the tokenizer turns '' into a
  // single quote. A backslash has no special meaning to the tokenizer.
  EXPECT_EQ(t[5].text, "C:\\x'y.bak");
  EXPECT_EQ(t[6].text, ";");
  EXPECT_FALSE(t[8].national);
  EXPECT_EQ(t[8].text, "plain");
}

TEST(SqlTokenizer, UnclosedLiteralIsAnError) {
  // Both inputs reach the end of the text without a closing character; in the second, " TO DISK"
  // is swallowed as part of the name.
  EXPECT_THROW(tokenizeSql("SELECT N'abc"), SqlError);
  EXPECT_THROW(tokenizeSql("BACKUP DATABASE [abc TO DISK"), SqlError);
}

// std::get throws when a statement was parsed to another type, so each get also checks which shape
// was chosen. SET NOCOUNT ON takes index 0, which is why the queries after it are read at index 1.
TEST(SqlStatements, AcceptsTheShapesTheAgentSends) {
  const auto batch = parseSqlBatch(
      "SET NOCOUNT ON; SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases WHERE "
      "database_id > 4 AND state_desc = 'ONLINE' ORDER BY name");
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(statementShapeName(batch[1]), "list_databases");

  const auto rm = parseSqlBatch("SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'O''Brien'");
  EXPECT_EQ(std::get<DatabaseColumnStmt>(rm[1]).database, "O'Brien");

  const auto full = parseSqlBatch(
      "BACKUP DATABASE [Sales]]Q] TO DISK = N'C:\\ProgramData\\x.bak' WITH FORMAT, COMPRESSION, CHECKSUM, STATS = 10");
  const auto& b = std::get<BackupStmt>(full[0]);
  EXPECT_EQ(b.database, "Sales]Q");
  EXPECT_TRUE(b.options.format && b.options.compression && b.options.checksum);
  EXPECT_EQ(b.options.stats, 10);

  const auto log = parseSqlBatch("BACKUP LOG [db] TO DISK = N'/x.bak' WITH COMPRESSION, STATS = 10");
  EXPECT_TRUE(std::get<BackupStmt>(log[0]).log);

  const auto hist = parseSqlBatch(
      "SET NOCOUNT ON; SELECT bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.database_backup_lsn, "
      "bs.differential_base_lsn, bs.is_copy_only, CONVERT(varchar(23), bs.backup_finish_date, 126), bs.time_zone, "
        "bs.first_recovery_fork_guid, bs.last_recovery_fork_guid, bs.fork_point_lsn "
      "FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id WHERE "
      "mf.physical_device_name = N'/t/a.bak'");
  EXPECT_EQ(std::get<BackupHistoryStmt>(hist[1]).device, "/t/a.bak");

  const auto restore = parseSqlBatch(
      "RESTORE DATABASE [d] FROM DISK = N'/a.bak' WITH NORECOVERY, REPLACE, MOVE N'd' TO N'/x/d.mdf', MOVE N'd_log' "
      "TO N'/x/d.ldf'");
  EXPECT_EQ(std::get<RestoreStmt>(restore[0]).options.moves.size(), 2u);
  // STOPAT is kept as text, so the comparison is with the exact characters of the literal.
  const auto stop = parseSqlBatch("RESTORE LOG [d] FROM DISK = N'/l.bak' WITH RECOVERY, STOPAT = '2024-01-15T08:30:00'");
  EXPECT_EQ(std::get<RestoreStmt>(stop[0]).options.stopAt, "2024-01-15T08:30:00");
}

TEST(SqlStatements, AnythingElseIsIncorrectSyntaxNearTheFirstDifference) {
  struct Case {
    const char* text;
    const char* near;
  };
  // The cases fail in different places: an unknown word where a shape or option is chosen (name,
  // DROP, NOPE), an option barred for log backups (DIFFERENTIAL), a token that differs from the
  // fixed text (3 against 4), and input after a valid part (OR, EXEC). The EXEC case also shows
  // that a valid first statement does not save the batch.
  const Case cases[] = {
      {"SELECT name FROM sys.databases", "name"},
      {"DROP DATABASE [x]", "DROP"},
      {"BACKUP DATABASE [x] TO DISK = N'/a' WITH NOPE", "NOPE"},
      {"BACKUP LOG [x] TO DISK = N'/a' WITH DIFFERENTIAL", "DIFFERENTIAL"},
      {"BACKUP DATABASE [x] TO DISK = N'/a' WITH FORMAT; EXEC xp_cmdshell 'dir'", "EXEC"},
      {"SELECT recovery_model_desc FROM sys.databases WHERE name = N'a' OR 1 = 1", "OR"},
      {"SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases WHERE database_id > 3 AND "
       "state_desc = 'ONLINE' ORDER BY name",
       "3"},
  };
  for (const Case& c : cases) {
    try {
      parseSqlBatch(c.text);
      // ADD_FAILURE records the failure and carries on, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SqlError& e) {
      EXPECT_EQ(e.number, 102) << c.text;
      EXPECT_EQ(std::string(e.what()), std::string("Incorrect syntax near '") + c.near + "'.") << c.text;
    }
  }
}

}  // namespace
}  // namespace srvsim
