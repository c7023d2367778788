#pragma once
// The control verbs of `hvsim` (add-vm, list, checkpoint, set-state,
// write-disk, writer, merge-due, and the shared knob, put-file and journal);
// `hvsim --help` lists them with the family's knobs.

#include <string>
#include <vector>

#include "core/sim_root.h"

namespace winsim::hv {

int hvControl(const SimRoot& root, const std::vector<std::string>& args);

}  // namespace winsim::hv
