#!/usr/bin/env bash
# corvane_desktop with no argument on a virtual X server and a scratch
# profile: the probe waits for the painted window, grabs the screen and asks
# the window to close. Passes when the process ends with 0 within 60 s and
# wrote nothing to its error output.
#   xvfb_window_test.sh <app> <probe> <shots> [--web-engine]
# With --web-engine the captcha's engine really starts on the sign-in page
# (Chromium writes its own start-up lines to the error output, so only the
# close and the exit are checked then).
set -u
app="$1" probe="$2" shots="$3" engine="${4:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime" "$shots"
chmod 700 "$scratch/runtime"
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime" TZ=UTC LANG=C.UTF-8
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
if [[ "$engine" == --web-engine ]]; then
  # Chromium refuses to start its sandbox as root.
  [[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
  shot="$shots/window-web-engine.png"
else
  # The window and its close without the captcha's web engine: the engine is
  # reported missing, so the sign-in page shows its notice.
  export QTWEBENGINEPROCESS_PATH="$scratch/no-web-engine"
  shot="$shots/window.png"
fi
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$1" >"$4/out.txt" 2>"$4/err.txt" &
  pid=$!
  "$2" "$3" || { kill $pid; wait $pid; exit 3; }
  for _ in $(seq 600); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    echo "the window did not end after its close request" >&2
    kill $pid
    exit 4
  fi
  wait $pid
' _ "$app" "$probe" "$shot" "$scratch"
rc=$?
if [[ "$engine" == --web-engine ]]; then
  if [[ $rc -ne 0 ]]; then
    echo "the window's run ended with $rc; its error output:"
    cat "$scratch/err.txt"
    exit 1
  fi
  echo "window shown with the web engine running, captured in $shot, closed with exit 0"
  exit 0
fi
# The captcha's line about the engine switched off above is expected.
sed -i '/^TurnstileCaptcha: the web view did not start: Qt WebEngine is not installed: /d' "$scratch/err.txt"
if [[ -s "$scratch/err.txt" ]]; then
  echo "error output of the window:"
  cat "$scratch/err.txt"
  exit 1
fi
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc"
  exit 1
fi
echo "window shown, captured in $shot, closed with exit 0"
