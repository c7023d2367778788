// What a SQL Server run tells about its failures: the reason each failed
// database's report carries (a database taken offline while the run works),
// the run's error text built from them, and a sql_backup_type the run does
// not know refused before anything reaches the server.

#include <gtest/gtest.h>

#include "services/sql/sql_backup_runner.h"
#include "services/sql/sql_host_test_fixture.h"
#include "sql/sql_state.h"

namespace corvane::sql_testing {
namespace {

class SqlBackupFailures : public SqlHostTest {};

TEST_F(SqlBackupFailures, ADatabaseTakenOfflineMidRunFailsWithTheServersMessage) {
  addDatabase("Alpha", 8);
  addDatabase("Beta", 8);
  addDatabase("Gamma", 8);
  SqlBackupRunnerOptions o = options();
  // Once Alpha's backup is written, Beta goes offline: it was listed online.
  o.afterDump = [this](const fs::path&) {
    srvsim::SqlInstanceStore(root(), "MSSQLSERVER").update([](srvsim::SimInstance& in) {
      if (in.findDatabase("Beta")->state == "ONLINE") in.findDatabase("Beta")->state = "OFFLINE";
    });
  };
  const BackupSet set = makeSet(Json{{"connection_target", "SRV01"}, {"all_user_databases", true}});
  SqlBackupRunner runner(set, kUser, {SqlBackupDestination{"Local PC", backend(0)}}, 4, o);
  const RunnerResult r = runner.run({});
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].status, FileStatus::modified);
  EXPECT_FALSE(r.files[0].error.has_value());
  EXPECT_EQ(r.files[1].path, "Beta");
  EXPECT_EQ(r.files[1].status, FileStatus::failed);
  EXPECT_EQ(r.files[1].error, "Database 'Beta' cannot be opened because it is offline.");
  EXPECT_EQ(r.files[2].status, FileStatus::modified);
  EXPECT_EQ(r.errorMessage, "Beta: Database 'Beta' cannot be opened because it is offline.");
  // The two others are stored.
  EXPECT_EQ(readManifest(0, r.manifestKey)["databases"].size(), 2u);
}

TEST_F(SqlBackupFailures, AnUnknownBackupTypeIsRefusedNamingTheValidOnes) {
  addDatabase("Sales", 8);
  for (const Json& type : {Json("diff"), Json("FULLL"), Json(""), Json(2)}) {
    SCOPED_TRACE(type.dump());
    const BackupSet set =
        makeSet(Json{{"connection_target", "SRV01"}, {"sql_backup_type", type}, {"databases", {"Sales"}}});
    try {
      run(set);
      ADD_FAILURE() << "the run went ahead";
    } catch (const StateError& e) {
      const std::string shown = type.is_string() ? type.get<std::string>() : type.dump();
      std::string lowered = shown;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(std::string(e.what()), "Unsupported sql_backup_type \"" + lowered +
                                           "\" — expected \"full\", \"differential\" or \"log\". Update the backup "
                                           "set in the wizard.");
    }
  }
  EXPECT_TRUE(statements().empty());
  EXPECT_TRUE(manifestKeys(0).empty());
  // The valid values, in any case, still run.
  const RunnerResult r =
      run(makeSet(Json{{"connection_target", "SRV01"}, {"sql_backup_type", "Full"}, {"databases", {"Sales"}}}));
  EXPECT_TRUE(r.success);
}

}  // namespace
}  // namespace corvane::sql_testing
