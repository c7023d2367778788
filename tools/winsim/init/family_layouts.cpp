/*
 * Holds the table of families and lays out one host from several of them. The names are checked
 * before anything is written. Each chosen family then shapes one shared host description and adds
 * its program, the host is laid out once, and the seeds run last because they need a finished
 * root.
 */
#include "init/family_layouts.h"

#include <algorithm>

#include "hvsim/hv_layout.h"
#include "srv_layout.h"
#include "tasksim/task_layout.h"

namespace winsim {

const std::vector<FamilyLayout>& familyLayouts() {
  static const std::vector<FamilyLayout> families = {
      {"hvsim", hv::hvProgram, hv::shapeHvHost, hv::seedHv},
      {"srvsim", srvsim::srvProgram, srvsim::shapeSrvHost, srvsim::seedSrv},
      {"tasksim", tasksim::taskProgram, [](Json&) {}, [](const SimRoot&) {}},
  };
  return families;
}

void layOutFamilies(const fs::path& root, const std::vector<std::string>& names, const fs::path& binaryDir) {
  for (const std::string& n : names) {
    const auto& all = familyLayouts();
    if (std::none_of(all.begin(), all.end(), [&](const FamilyLayout& f) { return f.name == n; })) {
      throw SimError("unknown family \"" + n + "\" (expected hvsim, srvsim or tasksim)");
    }
  }
  Json host = defaultHost();
  std::vector<HostProgram> programs;
  std::vector<const FamilyLayout*> chosen;
  // Walking the table and not the names keeps the hand-on order and drops repeats:
  // "tasksim,hvsim,hvsim" gives hvsim, then tasksim.
  for (const FamilyLayout& f : familyLayouts()) {
    if (std::find(names.begin(), names.end(), f.name) == names.end()) continue;
    chosen.push_back(&f);
    f.shapeHost(host);
    programs.push_back(f.program((binaryDir / f.name).string()));
  }
  layOutHost(root, host, programs);
  for (const FamilyLayout* f : chosen) f->seed(SimRoot(root));
}

}  // namespace winsim
