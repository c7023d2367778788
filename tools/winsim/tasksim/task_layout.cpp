#include "tasksim/task_layout.h"

namespace tasksim {

winsim::HostProgram taskProgram(const std::string& binary) {
  return {binary, {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}};
}

}  // namespace tasksim
