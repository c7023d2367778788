#pragma once
// SimHost: the GoogleTest fixture of the simulated Windows host, base of
// the family fixtures (HvSimHost, ...).
//
// SetUp makes a root under the temporary folder and lays it out with
// layOutHost (core/host_layout.h, shared with `winsim init`): host.json
// (initialHost()), the drives of its volumes, each family program of
// programs() linked at its tools' mapped paths and in bin/. It points the
// process's folders inside the root: CORVANE_HOST_ROOT, TMPDIR, PROGRAMDATA,
// XDG_DATA_HOME, HOME, plus COMPUTERNAME and SystemDrive matching host.json
// and bin/ first on PATH. TearDown asserts that no call was journalled as
// unrecognised (unless allowUnrecognised()), stops the processes the test
// started (by pid), removes the root and restores the environment.
//
// Programs run as children in that environment see exactly what the product
// would: end-to-end tests run the built binary through runChild().

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/host_layout.h"
#include "core/sim_root.h"
#include "winhost/process_runner.h"

namespace winsim {

class SimHost : public ::testing::Test {
 public:
  // A family program and the tools it plays (core/host_layout.h).
  using Program = HostProgram;

  // <build dir>/bin/<name>: the build folder comes from CORVANE_BUILD_DIR
  // (set by CTest), else from the test executable's own folder.
  static std::string buildBinary(const std::string& name);

 protected:
  void SetUp() override;
  void TearDown() override;

  // The families of this fixture, in hand-on order.
  virtual std::vector<Program> programs() const { return {}; }
  // host.json as the test starts (defaultHost() unless a family changes it).
  virtual Json initialHost() const { return defaultHost(); }

  const fs::path& root() const { return root_; }
  SimRoot sim() const { return SimRoot(root_); }
  corvane::HostFs hostFs() const { return corvane::HostFs(root_); }
  fs::path mapped(const std::string& windowsPath) const { return hostFs().map(windowsPath); }

  void updateHost(const std::function<void(Json&)>& change);
  void setKnob(const std::string& name, Json params = Json::object(), int times = -1);
  std::vector<Json> journal() const;
  // The journal lines of one template (or sc/reg verb).
  std::vector<Json> journalOf(const std::string& templateName) const;
  std::string sha256(const fs::path& file) const;

  // Links `binary` at the mapped `windowsPath`; removeTool deletes the link
  // (a real "tool missing" case).
  void linkTool(const std::string& binary, const std::string& windowsPath);
  void removeTool(const std::string& windowsPath);

  // Starts a process in the fixture's environment, tracked for TearDown.
  pid_t startProcess(const std::vector<std::string>& argv);
  // SIGTERM, then SIGKILL after a deadline; returns the exit status.
  int stopProcess(pid_t pid);
  bool processAlive(pid_t pid) const;

  // Runs a program to its end (a built binary or a Windows tool path).
  corvane::ProcessResult runChild(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Runs a PowerShell script through the linked powershell.exe.
  corvane::ProcessResult runPowerShell(const std::string& script);

  // Polls `condition` every 50 ms until it holds or the deadline passes.
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The test expects unrecognised calls (it checks them itself).
  void allowUnrecognised() { allowUnrecognised_ = true; }

 private:
  void setEnv(const std::string& name, const std::string& value);

  fs::path root_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
  std::vector<pid_t> started_;
  bool allowUnrecognised_ = false;
};

}  // namespace winsim
