// The SQL Server instances in sc.exe's service list.

#include "services/sql/sc_service_list.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// MSSQL$LOWER has a lowercase key, so it opens no block and its STATE line falls to the SQLAgent
// block, which is dropped anyway. MSSQL$NOSTATE comes right after that RUNNING state, so a state
// carried over between blocks would show.
constexpr const char* kList =
    "\r\nSERVICE_NAME: MSSQLSERVER\r\nDISPLAY_NAME: SQL Server (MSSQLSERVER)\r\n        TYPE               : 10  "
    "WIN32_OWN_PROCESS\r\n        STATE              : 4  RUNNING\r\n                                (STOPPABLE, "
    "PAUSABLE, ACCEPTS_SHUTDOWN)\r\n        WIN32_EXIT_CODE    : 0  (0x0)\r\n\r\n"
    "SERVICE_NAME: MSSQL$SQLEXPRESS\r\nDISPLAY_NAME: SQL Server (SQLEXPRESS)\r\n        STATE              : 1  "
    "STOPPED\r\n\r\n"
    "SERVICE_NAME: SQLAgent$SQLEXPRESS\r\n        STATE              : 4  RUNNING\r\n\r\n"
    "service_name: MSSQL$LOWER\r\n        STATE              : 4  RUNNING\r\n"
    "SERVICE_NAME: MSSQL$NOSTATE\r\nDISPLAY_NAME: no state line\r\n\r\n";

// Three of the five blocks count. The named instances get "SRV01\" before their name as target,
// the default one the bare host.
TEST(ScServiceList, ListsSqlServerInstancesInOrder) {
  const auto instances = parseScOutput(kList, "SRV01");
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_EQ(instances[0], (SqlInstanceInfo{"MSSQLSERVER", "MSSQLSERVER", "SRV01", true}));
  EXPECT_TRUE(instances[0].isDefaultInstance());
  EXPECT_EQ(instances[1], (SqlInstanceInfo{"SQLEXPRESS", "MSSQL$SQLEXPRESS", "SRV01\\SQLEXPRESS", false}));
  EXPECT_EQ(instances[2], (SqlInstanceInfo{"NOSTATE", "MSSQL$NOSTATE", "SRV01\\NOSTATE", false}))
      << "a block without a STATE line is not running";
}

// Empty output, a service of another product and a bare "MSSQL$" without an instance name each
// give an empty list.
TEST(ScServiceList, EmptyOrForeignOutputGivesNoInstances) {
  EXPECT_TRUE(parseScOutput("", "H").empty());
  EXPECT_TRUE(parseScOutput("SERVICE_NAME: vmms\nSTATE : 4 RUNNING\n", "H").empty());
  EXPECT_TRUE(parseScOutput("SERVICE_NAME: MSSQL$\n", "H").empty());
}

}  // namespace
}  // namespace corvane
