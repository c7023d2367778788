#pragma once
// The one-time offer of the background task, started after the main
// window's first frame. Signed in with a device and the setting
// "service_install_offered" not "1": ask the task's status (on a worker);
// installed -> store the flag and stop; else wait 800 ms (skipped when the
// main window is gone), show the offer, store the flag whatever the answer,
// and on "Install Service" request the elevated install and show its
// message for 5 s, green, amber or red by outcome. GUI thread.
namespace corvane::ui {

struct ShellEnv;
class MainShell;

void offerServiceInstallOnce(ShellEnv& env, MainShell* shell);

}  // namespace corvane::ui
