#pragma once
// srvsim's Windows Server Backup tools on the shared host core: wbadmin.exe
// and vssadmin.exe over the wbadmin library (tools/wsbsim), with the host's
// volumes, computer name, clock and knobs read from the state folder, and
// the control verb "srvsim reboot" that applies a recovered System State.
//
// Knobs (knobs.json): "wbadmin_exit" {code}, "wbadmin_no_version_line",
// "wbadmin_digit_line", "wbadmin_dash_rule", "wbadmin_localized",
// "wbadmin_no_tree", "wbadmin_missing_file" (no BackupSpecs.xml),
// "wbadmin_missing_catalog", "wbadmin_missing_disk", "wbadmin_folder_targets",
// "wbadmin_synthetic_image" {bytes, seed, change_seed, change_permille},
// "vssadmin_exit" {code}, "vssadmin_unstable", "vssadmin_two_names",
// "vssadmin_state_first", "vssadmin_quote_in_name", "shutdown_exit" {code}.
// host.json's
// "AllowSSBToAnyVolume" lets System State go to any volume.

#include <optional>
#include <string>
#include <vector>

#include "core/multi_call.h"

namespace srvsim {

std::optional<winsim::Reply> answerWbadmin(winsim::Call& call);
std::optional<winsim::Reply> answerVssadmin(winsim::Call& call);
// shutdown.exe: journals the call and exits with the code of the knob
// "shutdown_exit" (0 without it); a restart ("-r") that exits 0 applies a
// staged System State recovery as "srvsim reboot" does, the paths applied in
// the journal's extras. Nothing else happens: no test restarts the machine.
std::optional<winsim::Reply> answerShutdown(winsim::Call& call);
// "reboot": applies a pending System State; prints what it applied.
int wsbControl(const winsim::SimRoot& root, const std::vector<std::string>& args);

}  // namespace srvsim
