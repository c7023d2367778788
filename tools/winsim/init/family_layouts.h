#pragma once
// The families a simulated host can be laid out with, by name ("hvsim",
// "srvsim", "tasksim"), each as its fixture lays it out (hv_layout.h,
// srv_layout.h, task_layout.h), and the one call that lays a root out with
// several of them: host.json shaped by each in turn, the programs chained
// in this fixed order (so the first program to claim a tool is the first of
// the hand-on chain), then each family's state.

#include <functional>
#include <string>
#include <vector>

#include "core/host_layout.h"

namespace winsim {

struct FamilyLayout {
  std::string name;
  std::function<HostProgram(const std::string& binary)> program;
  std::function<void(Json& host)> shapeHost;
  std::function<void(const SimRoot& root)> seed;
};

// Every family, in hand-on order.
const std::vector<FamilyLayout>& familyLayouts();

// Lays `root` (existing, empty) out with the named families; the family
// programs are taken from `binaryDir`. Raises SimError for an unknown name.
void layOutFamilies(const fs::path& root, const std::vector<std::string>& names, const fs::path& binaryDir);

}  // namespace winsim
