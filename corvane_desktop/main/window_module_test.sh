#!/usr/bin/env bash
# The window is a module the executable loads only to run the window:
#  1. the executable itself needs no Qt library (so the command line and the
#     background runner never load one), the module does;
#  2. without the module beside it, the command line still works and starting
#     the window fails with exit 1 and a line that names the missing module.
# The executable runs with a scratch profile and only a user's variables.
#   window_module_test.sh <corvane_desktop> <libcorvane_window.so>
set -u
app="$1" module="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
needed "$app" | grep -q '^libQt6' && fail "$app needs Qt: $(needed "$app" | grep '^libQt6' | tr '\n' ' ')"
needed "$module" | grep -q '^libQt6Widgets' || fail "$module does not need Qt Widgets"

# A copy of the executable in a folder without the module.
mkdir -p "$scratch/bin" "$scratch/programdata" "$scratch/xdg" "$scratch/home"
cp "$app" "$scratch/bin/corvane_desktop"
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
"$scratch/bin/corvane_desktop" version >"$scratch/version.txt" 2>&1 || fail "version without the module: $(cat "$scratch/version.txt")"
"$scratch/bin/corvane_desktop" >"$scratch/out.txt" 2>"$scratch/err.txt"
code=$?
[[ $code -eq 1 ]] || fail "the window without its module ended with $code, not 1"
grep -q "^corvane: the window cannot start: .*libcorvane_window.so" "$scratch/err.txt" ||
  fail "the window without its module said: $(cat "$scratch/err.txt")"
echo "window module: the executable needs no Qt; without the module the window fails with exit 1 and the command line works"
