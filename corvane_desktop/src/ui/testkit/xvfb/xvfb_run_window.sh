#!/usr/bin/env bash
# One run of the window on its own virtual X server, shared by the tests on
# the virtual display: starts <app> (its output to <folder>/<name>.out and
# .err, its process id to <folder>/<name>.pid), runs the probe with the
# words given until it ends, then waits up to three minutes for the window to
# end on the probe's close request and up to a minute more for every process
# the window started (the web engine's helpers) to end with it: on a loaded
# two-core machine the engine's processes take tens of seconds to wind down,
# and a true hang still fails. The virtual screen is 1280x800 unless --screen
# names another size. Exit: the window's own code; 3 when the probe failed,
# 4 when the window did not end, 5 when a process of the window outlived it.
#   xvfb_run_window.sh [--screen WxH] <app> <folder> <name> <probe> [probe words...]
set -u
screen="1280x800"
if [[ "${1:-}" == "--screen" ]]; then
  screen="$2"
  shift 2
fi
app="$1" folder="$2" name="$3"
shift 3
xvfb-run -a -s "-screen 0 ${screen}x24" bash -c '
  app="$1" folder="$2" name="$3"
  shift 3
  "$app" >"$folder/$name.out" 2>"$folder/$name.err" &
  pid=$!
  echo $pid >"$folder/$name.pid"
  # The processes the window starts (the web engine'"'"'s helpers), as they come.
  descendants() { for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
  ( while kill -0 $pid 2>/dev/null; do descendants $pid >>"$folder/$name.helpers"; sleep 0.2; done ) &
  "$@" || { kill $pid; wait $pid; exit 3; }
  for _ in $(seq 1800); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null; then
    echo "the window did not end after its close request" >&2
    kill $pid
    exit 4
  fi
  wait $pid
  code=$?
  # The engine ends with the window: none of its helpers outlives it.
  for _ in $(seq 600); do
    left=""
    for h in $(sort -u "$folder/$name.helpers" 2>/dev/null); do kill -0 "$h" 2>/dev/null && left="$left $h"; done
    [[ -z "$left" ]] && break
    sleep 0.1
  done
  if [[ -n "$left" ]]; then
    echo "processes of the window outlived it:" >&2
    for h in $left; do ps -o pid=,ppid=,args= -p "$h" >&2; kill "$h"; done
    exit 5
  fi
  exit $code
' _ "$app" "$folder" "$name" "$@"
