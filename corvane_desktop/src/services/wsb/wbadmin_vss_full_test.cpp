// What the agent's copy backups avoid: a "-vssFull" image of a volume that
// holds SQL Server databases is a full backup of each of them, which moves
// the differential base the agent's own SQL differentials stand on.

#include <gtest/gtest.h>

#include "sql/sql_state.h"
#include "srvsim_testing/srv_sim_host.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

class WbadminVssFullTest : public srvsim::SrvSimHost {
 protected:
  std::vector<Program> programs() const override {
    std::vector<Program> p = SrvSimHost::programs();
    p.front().windowsPaths.push_back(windows_tools::kWbadmin);
    return p;
  }
  void SetUp() override {
    SrvSimHost::SetUp();
    std::filesystem::create_directories(root() / "drives" / "E");
  }
  srvsim::SimDatabase sales() const {
    return *srvsim::SqlInstanceStore(root(), "MSSQLSERVER").read().findDatabase("Sales");
  }
  std::vector<srvsim::BackupHistoryRow> history() const {
    return srvsim::SqlInstanceStore(root(), "MSSQLSERVER").read().history;
  }
};

TEST_F(WbadminVssFullTest, AVssFullMovesTheDifferentialBaseAndACopyBackupLeavesIt) {
  addDatabase("Sales", 16);
  writePages("Sales", 0, 4);
  const std::optional<std::uint64_t> before = sales().differentialBaseLsn;
  const std::size_t rows = history().size();

  const ProcessResult copy =
      runChild(windows_tools::kWbadmin, {"start", "backup", "-backupTarget:E:", "-include:D:", "-quiet"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err << copy.out;
  EXPECT_EQ(sales().differentialBaseLsn, before);
  EXPECT_EQ(history().size(), rows);

  writePages("Sales", 4, 2);
  const ProcessResult full = runChild(windows_tools::kWbadmin, {"start", "backup", "-backupTarget:E:",
                                                                "-include:D:", "-vssFull", "-quiet"});
  ASSERT_EQ(full.exitCode, 0) << full.err << full.out;
  const srvsim::SimDatabase db = sales();
  EXPECT_EQ(db.differentialBaseLsn, db.lsn);
  EXPECT_NE(db.differentialBaseLsn, before);
  ASSERT_EQ(history().size(), rows + 1);
  EXPECT_EQ(history().back().origin, "wbadmin");
  EXPECT_FALSE(history().back().copyOnly);
  EXPECT_EQ(history().back().type, 'D');
}

}  // namespace
}  // namespace corvane
