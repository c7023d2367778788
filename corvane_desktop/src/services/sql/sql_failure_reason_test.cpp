// The reason a user reads for a failed database, from sqlcmd's error texts
// as srvsim and SQL Server write them.
#include "services/sql/sql_failure_reason.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SqlServerReason, TakesTheServersOwnWords) {
  const struct {
    const char* error;
    const char* reason;
  } cases[] = {
      // A wrong instance name: the driver's first complaint, whatever follows.
      {"sqlcmd exit=1: Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired.\r\n"
       "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : A network-related or instance-specific error has "
       "occurred.\r\n",
       "Login timeout expired"},
      {"sqlcmd exit=1: Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login failed for user 'x'.\r\n",
       "Login failed for user 'x'"},
      // The statement's own message, not the generic Msg 3013 after it.
      {"sqlcmd exit=1: Msg 942, Level 14, State 4, Server SRV01, Line 1\r\n"
       "Database 'Sales' cannot be opened because it is offline.\r\n"
       "Msg 3013, Level 16, State 1, Server SRV01, Line 1\r\nBACKUP DATABASE is terminating abnormally.\r\n",
       "Database 'Sales' cannot be opened because it is offline."},
      {"sqlcmd exit=1: Msg 3203, Level 16, State 1, Server SRV01, Line 1\r\n"
       "Read on \"D:\\Data\\Sales.mdf\" failed: 23(Data error (cyclic redundancy check).)\r\n",
       "Read on \"D:\\Data\\Sales.mdf\" failed: 23(Data error (cyclic redundancy check).)"},
      // A message over two lines is one reason.
      {"sqlcmd exit=1: Msg 4208, Level 16, State 1, Server SRV01, Line 1\r\nThe statement BACKUP LOG is not "
       "allowed\r\nwhile the recovery model is SIMPLE.\r\n",
       "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE."},
      {"sqlcmd exit=1: Msg 3013, Level 16, State 1, Server SRV01, Line 1\r\nBACKUP LOG is terminating abnormally.\r\n",
       "BACKUP LOG is terminating abnormally."},
      // Anything else: the text as it came.
      {"sqlcmd exit=5: something\r\nwent wrong\r\n", "something went wrong"},
      {"sqlcmd exit=1: ", "sqlcmd failed"},
      {"Failed to start process: No such file or directory", "Failed to start process: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlServerReason(c.error), c.reason) << c.error;
}

}  // namespace
}  // namespace corvane
