/*
 * Lists the background processes through the tasksim program and kills each by pid before the
 * simulated host itself is torn down.
 */
#include "ui/testkit/sim_host_layers.h"

#include <signal.h>

namespace corvane::ui::testing {

winsim::Json TaskSimLayer::processes() {
  corvane::ProcessResult r = runChild(buildBinary("tasksim"), {"processes"});
  // A failed listing counts as an empty one, so TearDown() then kills nothing and still reaches
  // the base teardown.
  return r.exitCode == 0 ? winsim::Json::parse(r.out) : winsim::Json::array();
}

void TaskSimLayer::TearDown() {
  // Only the runners this layer's registry started.
  for (const winsim::Json& p : processes()) ::kill(static_cast<pid_t>(p["pid"].get<long>()), SIGKILL);
  SimHost::TearDown();
}

}  // namespace corvane::ui::testing
