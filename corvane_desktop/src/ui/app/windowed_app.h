#pragma once
// The windowed mode of the process: the Qt application with the theme, the
// state's real parts (the GUI thread's loop, worker threads, the machine
// database, the runners, notifications, the update schedule, the task's
// status probe, the keystore unlock) and CorvaneApp; returns the exit code.
// With `trayOnly` the window starts minimised and goes to the tray once the
// icon exists. Call from main() only.
namespace corvane::ui {

int runWindowedApp(int argc, char** argv, bool trayOnly);

}  // namespace corvane::ui
