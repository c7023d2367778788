// The entry point of the window module (libcorvane_window.so): the only
// symbol the executable looks up in it.
#include "ui/app/windowed_app.h"

extern "C" __attribute__((visibility("default"))) int corvane_run_window(int argc, char** argv, int trayOnly) {
  return corvane::ui::runWindowedApp(argc, argv, trayOnly != 0);
}
