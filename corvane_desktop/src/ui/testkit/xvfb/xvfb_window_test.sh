#!/usr/bin/env bash
# corvane_desktop with no argument on a virtual X server and a scratch
# profile: the probe waits for the painted window, grabs the screen and asks
# the window to close. Passes when the process ends with 0 within 60 s and
# wrote nothing to its error output.
set -u
app="$1" probe="$2" shots="$3"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime" "$shots"
chmod 700 "$scratch/runtime"
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime" TZ=UTC LANG=C.UTF-8
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# The window and its close, not the captcha's web engine (its own tests run
# it): the engine is reported missing, so the sign-in page shows its notice.
export QTWEBENGINEPROCESS_PATH="$scratch/no-web-engine"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$1" >"$4/out.txt" 2>"$4/err.txt" &
  pid=$!
  "$2" "$3/window.png" || { kill $pid; wait $pid; exit 3; }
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
' _ "$app" "$probe" "$shots" "$scratch"
rc=$?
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
echo "window shown, captured in $shots/window.png, closed with exit 0"
