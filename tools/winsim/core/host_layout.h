#pragma once
// The layout of a new simulated host: the one piece of code that both the
// SimHost test fixture and `winsim init` lay a root out with, so a fixture
// and a root made by hand cannot drift apart.
//
// layOutHost makes the folders (drives C and D, unc, bin, locks and the
// process folders tmp, programdata, xdg and home), writes host.json with
// "programs" in hand-on order, and links each program at its tools' mapped
// Windows paths and, by bare name, in bin/. When two programs claim one
// tool, the first keeps it: calls it does not know are handed on along
// "programs", so the first program of the chain must be the one called.
//
// Not thread-safe with other writers of the same root; costs a few file
// system calls per tool.

#include <string>
#include <utility>
#include <vector>

#include "core/sim_root.h"

namespace winsim {

// A family program and the tools it plays: Windows paths (linked at their
// mapped paths) and bare names (linked in bin/).
struct HostProgram {
  std::string binary;
  std::vector<std::string> windowsPaths;
  std::vector<std::string> bareNames;
};

// host.json as a new host starts: CORVANE-HV01, a server SKU, elevated,
// UTF-8 console, UTC, volumes C (System) and D (Data).
Json defaultHost();

// The folders every root has, relative to it.
const std::vector<std::string>& hostFolders();

// Lays the host out in `root` (which must exist); `host["programs"]` is set
// from `programs`.
void layOutHost(const fs::path& root, Json host, const std::vector<HostProgram>& programs);

// The variables a process uses the host with, as the fixture sets them:
// CORVANE_HOST_ROOT, TMPDIR, PROGRAMDATA, XDG_DATA_HOME, HOME (folders
// inside the root), COMPUTERNAME from host.json and SystemDrive. The caller
// puts <root>/bin first on PATH.
std::vector<std::pair<std::string, std::string>> hostEnvironment(const fs::path& root, const Json& host);

}  // namespace winsim
