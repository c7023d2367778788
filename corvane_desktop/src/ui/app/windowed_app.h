#pragma once
// The windowed mode of the process: the Qt application with the theme, the
// state's real parts (the GUI thread's loop, worker threads, the machine
// database, the runners, notifications, the update schedule, the task's
// status probe, the keystore unlock) and CorvaneApp; returns the exit code.
// With `trayOnly` the window starts minimised and goes to the tray once the
// icon exists. Run by root, the captcha's web engine starts without its
// sandbox (Chromium refuses root otherwise and ends the process), and the
// error output says so in one line. Call from main() only.
namespace corvane::ui {

// The one line written to the error output when the window runs as root and
// the captcha's web engine therefore starts without its sandbox.
inline constexpr const char* kRootSandboxLine =
    "TurnstileCaptcha: running as root: the web engine starts without its sandbox";

int runWindowedApp(int argc, char** argv, bool trayOnly);

}  // namespace corvane::ui
