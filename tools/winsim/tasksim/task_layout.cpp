/*
 * Names the Windows paths and bare command names under which one binary is reached.
 */
#include "tasksim/task_layout.h"

namespace tasksim {

winsim::HostProgram taskProgram(const std::string& binary) {
  return {binary,
          {"C:\\Windows\\System32\\shutdown.exe", "C:\\Windows\\System32\\rundll32.exe"},
          {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}};
}

}  // namespace tasksim
