#pragma once
// CloseRules: what a close request of the window, the tray's Exit and "Quit
// Anyway" do. The window never closes by itself (the prevent-close flag);
// a request arrives here:
//  1. With backups of this window running: the close guard. "Keep Open" (or
//     the dialog ending without a choice) keeps the window; "Minimize to
//     Tray" hides it (minimises it when no tray icon exists); "Quit Anyway"
//     runs the quit sequence. Runs of the background runner go on whatever
//     the window does, so they do not raise the guard.
//  2. The flag "service_install_offered" unset, an enabled scheduled set and
//     the task known not to be installed: "Schedule Won't Run". "Install
//     Service" requests the install, refreshes the status and stores the
//     flag, then goes on; "Don't Ask Again" stores the flag and goes on;
//     "Stay Open" keeps the window.
//  3. With a tray icon (and "minimize_to_tray" not "0"): hide to the tray.
//     Otherwise the quit sequence.
// The quit sequence cancels this window's runs and waits up to 10 s for
// their final rows, then locks the data key, removes the tray icon, lifts
// the prevent-close flag, closes the window and ends the process; past 10 s
// it ends the process without destroying the state a run still holds.
// Without a main window (signed out) a close request quits at once.
// GUI thread.
#include <QtCore/QObject>

namespace corvane::ui {

struct ShellEnv;

class CloseRules : public QObject {
  Q_OBJECT
 public:
  explicit CloseRules(ShellEnv& env);
  void onWindowClose();
  void trayExit();
  void quit();
  bool quitting() const { return quitting_; }

 private:
  void askScheduleWontRun();
  void toTrayOrQuit();
  void hideOrMinimize();
  void guard(bool fromTray);
  void endAfterRuns(bool runsEnded);

  ShellEnv& env_;
  bool asking_ = false;  // a dialog of these rules is open: further requests wait for it
  bool quitting_ = false;
};

}  // namespace corvane::ui
