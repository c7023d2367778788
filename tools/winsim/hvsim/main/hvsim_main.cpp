// hvsim: the Hyper-V family of the simulated Windows host. Linked at the
// mapped paths of powershell.exe, sc.exe, reg.exe and diskshadow.exe.
#include "core/multi_call.h"
#include "hvsim/hv_family.h"

int main(int argc, char** argv) { return winsim::runMultiCall(argc, argv, winsim::hv::makeHvFamily()); }
