#pragma once
// Fixture of the `restore run` tests for SQL Server sets: the simulated host
// with the srvsim stand-in as sqlcmd (services/sql/sql_restore_test_fixture.h), a "sql"
// set saved in this machine's database, backups taken by the SQL Server
// backup runner under the command line's storage prefix, and the real
// executable run as a child in the same scratch folders.

#include <signal.h>

#include <string>
#include <vector>

#include "core/sim_clock.h"
#include "services/sql/sql_restore_test_fixture.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::sql_testing {

class SqlRestoreCliTest : public SqlRestoreTest {
 protected:
  static constexpr const char* kSetName = "SQL nightly";

  void SetUp() override {
    SqlRestoreTest::SetUp();
    if (HasFatalFailure()) return;
    ::unsetenv("DEBUG");
    fs::create_directories(root() / "runs");
    userId_ = db_->loadSettings().storagePrefixId();
    db_->saveBackupSet(set(setOf({"Sales", "Hr"}, "log")));
  }
  BackupSet set(const Json& meta) {
    BackupSet s = makeSet(meta);
    return BackupSet(BackupSetFields{.id = s.id(),
                                     .name = kSetName,
                                     .backupType = "sql",
                                     .typeMetadata = meta,
                                     .destinations = s.destinations()});
  }
  // One run of the backup runner at the simulated moment `at`.
  RunnerResult backUp(const std::string& type, SystemTime at) {
    clockAt(at);
    SqlBackupRunner runner(set(setOf({"Sales", "Hr"}, type)), userId_, {SqlBackupDestination{"Local PC", backend(0)}},
                           4, options());
    auto outcomes = runner.runAll({}, std::nullopt);
    if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
    EXPECT_TRUE(outcomes[0].result->success);
    return *outcomes[0].result;
  }
  clitest::CliRun cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return clitest::runProgram(clitest::executable(), args, root() / "runs", "", env);
  }
  // The stand-in's own view of a database at a moment (before any restore
  // replaced its history).
  std::string snapshotDigest(const std::string& db, SystemTime at) {
    const fs::path out = root() / "runs" / (db + "-" + std::to_string(winsim::epochMs(at)) + ".mdf");
    const clitest::CliRun r = clitest::runProgram(
        srvsimBinary(), {"sql", "snapshot", "--db", db, "--at", winsim::isoTime(at), "--out", out.string()},
        root() / "runs");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return sha256(out);
  }
  // SHA-256 of every .bak the stand-in read for a RESTORE.
  std::vector<std::string> baksRead() const {
    std::vector<std::string> out;
    for (const winsim::Json& j : journal()) {
      const winsim::Json extras = j.value("extras", winsim::Json::object());
      for (const winsim::Json& f : extras.value("files", winsim::Json::array())) {
        if (f.contains("bak_read")) out.push_back(f["sha256"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> stagedFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(programData() / "Corvane" / "sql-staging", ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path().string());
    }
    return out;
  }

  std::string userId_;
};

}  // namespace corvane::sql_testing
