#pragma once
// What the Hyper-V family adds to a new simulated host, shared by the
// HvSimHost fixture and `winsim init`: hvsim linked as powershell.exe,
// sc.exe, reg.exe and diskshadow.exe; the vmms service and the
// Virtualization registry key in host.json; hyperv.json with Hyper-V
// installed and no VMs.

#include <string>

#include "core/host_layout.h"

namespace winsim::hv {

HostProgram hvProgram(const std::string& binary);
void shapeHvHost(Json& host);
void seedHv(const SimRoot& root);

}  // namespace winsim::hv
