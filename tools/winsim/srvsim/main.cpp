// srvsim: the SQL Server and Windows Server Backup family of the simulated
// Windows host. It plays the tool named by argv[0]; under its own name it
// takes control verbs ("srvsim reboot").

#include "core/multi_call.h"
#include "wsb_tools.h"

int main(int argc, char** argv) {
  winsim::Family family;
  family.name = "srvsim";
  family.tools["wbadmin"] = srvsim::answerWbadmin;
  family.tools["vssadmin"] = srvsim::answerVssadmin;
  family.control = [](const winsim::SimRoot& root, const std::vector<std::string>& args) {
    return srvsim::wsbControl(root, args);
  };
  return winsim::runMultiCall(argc, argv, family);
}
