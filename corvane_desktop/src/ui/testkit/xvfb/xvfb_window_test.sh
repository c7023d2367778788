#!/usr/bin/env bash
# corvane_desktop with no argument on a virtual X server, as its user starts
# it: a scratch profile (machine data, user data, home, runtime folder) and
# nothing else, no switch of the web engine or of the test. The probe waits
# for the painted window, grabs the screen and asks the window to close.
# Passes when the process ends with 0 on the close request, and every process it
# started (the web engine's helpers) has ended with it. Its error output may hold
# only what the web engine itself writes and, as root, the one line saying
# that the engine runs without its sandbox (which must be there once).
#   xvfb_window_test.sh <app> <probe> <engine: 0|1> <shots>
set -u
app="$1" probe="$2" engine="$3" shots="$4"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime" "$shots"
chmod 700 "$scratch/runtime"
# Only what a user's session has: the test's own variables do not reach the window.
unset QT_QPA_PLATFORM WAYLAND_DISPLAY QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINEPROCESS_PATH \
      QTWEBENGINE_CHROMIUM_FLAGS QTWEBENGINE_RESOURCES_PATH CORVANE_NOTIFICATIONS_FILE CORVANE_HOST_ROOT
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime" TZ=UTC LANG=C.UTF-8
shot="$shots/window.png"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/xvfb_run_window.sh" "$app" "$scratch" window "$probe" "$shot"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc; its error output:"
  cat "$scratch/window.err"
  exit 1
fi
root_line='TurnstileCaptcha: running as root: the web engine starts without its sandbox'
said=$(grep -cxF "$root_line" "$scratch/window.err")
if [[ "$engine" == 1 && $(id -u) -eq 0 ]]; then
  if [[ $said -ne 1 ]]; then
    echo "as root the window must say once that the web engine runs without its sandbox; its error output:"
    cat "$scratch/window.err"
    exit 1
  fi
elif [[ $said -ne 0 ]]; then
  echo "the sandbox line without a reason; its error output:"
  cat "$scratch/window.err"
  exit 1
fi
# What is left must be the web engine's own start-up lines (Chromium's
# "[pid:tid:...]" log lines, its sandbox notice and the engine's context
# report with its GL lines and "  *  " parameters), nothing of ours.
grep -vxF "$root_line" "$scratch/window.err" |
  grep -vE '^\[[0-9]+:[0-9]+:[0-9]+/[0-9.]+:[A-Z]+:|^Sandboxing disabled by user\.$|^qt\.webengine|^(GL Type|Surface Type|Surface Profile|Surface Version|QSG RHI Backend|Using Supported QSG Backend|Using Software Dynamic GL|Using Multithreaded OpenGL|Init Parameters):|^  \*  |^(libEGL|MESA|Fontconfig|dbus|Glib|js:)|^$' >"$scratch/ours.txt"
if [[ -s "$scratch/ours.txt" ]]; then
  echo "error output of the window:"
  cat "$scratch/ours.txt"
  exit 1
fi
echo "window shown as user $(id -un), captured in $shot, closed with exit 0"
