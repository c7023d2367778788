#pragma once
// What the task-registry family plays besides the task tools:
//  - the power commands `shutdown` (/l; /r /t 5; /s /t 5; /h) and
//    `rundll32.exe powrprof.dll,SetSuspendState 0,1,0`: journalled only,
//    nothing is switched off;
//  - the elevated relaunch script ("Start-Process -FilePath '<exe>'
//    -ArgumentList @(...) -Verb RunAs ..."), with one to four verbs: it runs
//    the executable with the verbs as a child process (no prompt, output
//    discarded as the hidden window's is) and exits with its code.
//    Knobs: "elevation_declined" (the prompt declined: exit 1223, whose low
//    8 bits POSIX keeps, and "1223" in standard error) and "elevation_exit"
//    ({"exit", "text"}: that code without running anything).
#include "core/multi_call.h"

namespace tasksim {

void addHostActions(winsim::Family& family);

}  // namespace tasksim
