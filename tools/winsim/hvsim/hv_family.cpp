/*
 * Gathers the PowerShell script handlers, the diskshadow tool and the control verbs into one named
 * family.
 */
#include "hvsim/hv_family.h"

#include "hvsim/hv_control.h"
#include "hvsim/hv_diskshadow.h"

namespace winsim::hv {

std::vector<ScriptHandler> hvScriptHandlers();

Family makeHvFamily() {
  Family f;
  f.name = "hvsim";
  f.scripts = hvScriptHandlers();
  f.tools["diskshadow"] = diskshadowTool;
  f.control = hvControl;
  return f;
}

}  // namespace winsim::hv
