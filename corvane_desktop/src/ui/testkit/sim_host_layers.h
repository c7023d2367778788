#pragma once
// The simulated Windows hosts under the screens' test bed. The families'
// fixtures (HvSimHost, SrvSimHost) are GoogleTest fixtures of their own; a
// layer here is one of them used as a part of a window test: ScreensOnSim
// sets it up after the bed (so the process's folders, CORVANE_HOST_ROOT and
// the tools on PATH point into the simulated host while the state and its
// database stay on the bed's scratch folder) and tears it down after the
// window is gone, before the bed. A layer's helpers are public.
#include <memory>

#include "hvsim/testing/hv_sim_host.h"
#include "services/jobs/runner_factory.h"
#include "srvsim_testing/srv_sim_host.h"
#include "ui/testkit/screens_test_bed.h"

namespace corvane::ui::testing {

// Hyper-V installed (no VMs until the test adds some): hvsim plays
// powershell.exe, sc.exe, reg.exe and diskshadow.exe.
struct HvSimLayer : winsim::HvSimHost {
  using HvSimHost::addVm;
  using HvSimHost::checkpoint;
  using HvSimHost::hyperv;
  using HvSimHost::setVmState;
  using HvSimHost::SetUp;
  using HvSimHost::TearDown;
  using HvSimHost::vm;
  using SimHost::journalOf;
  using SimHost::mapped;
  using SimHost::root;
  using SimHost::setKnob;
  void TestBody() override {}
};

// The server SRV01 with SQL Server (instance MSSQLSERVER), Windows Server
// Backup and volumes C, D and E: srvsim plays sqlcmd, wbadmin and vssadmin.
// The window probes Hyper-V at start-up too, through PowerShell, which this
// host does not play: those calls (and only those) may go unrecognised.
struct SrvSimLayer : srvsim::SrvSimHost {
  void SetUp() override {
    SrvSimHost::SetUp();
    allowUnrecognised();
  }
  void TearDown() override {
    for (const winsim::Json& line : journal()) {
      if (!line.value("unrecognised", false)) continue;
      const std::string call = line.dump();
      EXPECT_TRUE(line.value("tool", "") == "powershell" && call.find("Hyper-V") != std::string::npos)
          << "unrecognised call: " << call;
    }
    SrvSimHost::TearDown();
  }
  using SrvSimHost::addDatabase;
  using SrvSimHost::addInstance;
  using SrvSimHost::sqlStatements;
  using SrvSimHost::writePages;
  using SimHost::journal;
  using SimHost::journalOf;
  using SimHost::runChild;
  using SimHost::updateHost;
  using SimHost::mapped;
  using SimHost::removeTool;
  using SimHost::root;
  using SimHost::setKnob;
  using SimHost::sha256;
  void TestBody() override {}
};

// The task registry: tasksim plays schtasks, sc.exe, tasklist and
// PowerShell's elevation; the background runners it starts are stopped
// when the layer ends.
struct TaskSimLayer : winsim::SimHost {
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}}};
  }
  void TearDown() override;
  // The runners the registry started, as `tasksim processes` lists them.
  winsim::Json processes();
  using SimHost::buildBinary;
  using SimHost::root;
  using SimHost::SetUp;
  void TestBody() override {}
};

template <class Layer>
class ScreensOnSim : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    sim_ = std::make_unique<Layer>();
    sim_->SetUp();
    // The runners' process runner maps Windows paths through the host root
    // it saw when it was made: made again, it reaches the simulated host.
    runners_ = defaultRunnerFactory();
  }
  void TearDown() override {
    // The window and its runs end while the simulated host still exists.
    app_.reset();
    threads_.reset();
    loop_.runUntilIdle();
    if (sim_) sim_->TearDown();
    sim_.reset();
    ScreensTest::TearDown();
  }
  Layer& sim() { return *sim_; }

 private:
  std::unique_ptr<Layer> sim_;
};

}  // namespace corvane::ui::testing
