// srvsim: the SQL Server and Windows Server Backup family of the simulated
// Windows host. It plays the tool named by argv[0]; under its own name it
// takes control verbs ("srvsim reboot", "srvsim sql add-db ...").

#include "core/multi_call.h"
#include "sql_tools.h"
#include "wsb_tools.h"

int main(int argc, char** argv) {
  winsim::Family family;
  family.name = "srvsim";
  family.tools["wbadmin"] = srvsim::answerWbadmin;
  family.tools["vssadmin"] = srvsim::answerVssadmin;
  family.tools["sqlcmd"] = srvsim::answerSqlcmd;
  family.tools["shutdown"] = srvsim::answerShutdown;
  family.control = [](const winsim::SimRoot& root, const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "sql") return srvsim::sqlControl(root, {args.begin() + 1, args.end()});
    return srvsim::wsbControl(root, args);
  };
  return winsim::runMultiCall(argc, argv, family);
}
