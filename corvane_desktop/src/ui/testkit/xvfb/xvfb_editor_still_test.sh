#!/usr/bin/env bash
# The set editor on the real window on a virtual X server against the
# account-backend stand-in: a set made with `corvane sets create` (run only
# by hand) while signed out, a sign-in on the window, Run Now on its card
# and, once the run completed, its editor. The window must become still with
# the editor open (its focused name field's caret rests), and the editor
# must show the set's schedule as it is: Manual. Each view is pictured in
# <shots>, to be looked at; the process's processor time over ten idle
# seconds with the editor open is printed. Pointer and keys go through the
# X test extension.
#   xvfb_editor_still_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
scratch="$(mktemp -d)"
backend_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime" "$scratch/source" \
         "$scratch/dest" "$shots"
chmod 700 "$scratch/runtime"
printf 'quarterly figures\n' >"$scratch/source/report.txt"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINEPROCESS_PATH \
      QTWEBENGINE_CHROMIUM_FLAGS QTWEBENGINE_RESOURCES_PATH CORVANE_NOTIFICATIONS_FILE CORVANE_HOST_ROOT
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime" TZ=UTC LANG=C.UTF-8
db="$scratch/programdata/Corvane/corvane.db"
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"
# This test's own places, in the window's coordinates, as its screenshots show them.
page_point="700 400"       # over the page, away from its controls
run_now="1008 276"         # Backup page, the card of a set never run: Run Now
edit_set="668 294"         # Backup page, the card of a set run once: Edit
skip_encryption="507 478"  # "Encrypt your backups?": Skip (insecure)

"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }
"$app" sets create file Documents --source "$scratch/source" --dest local --local-path "$scratch/dest" \
  >"$scratch/create.out" 2>&1 || { echo "sets create failed:"; cat "$scratch/create.out"; exit 1; }

# The window's process: its processor time (user and system ticks) into <file>.
ticks() { echo "until awk '{print \$14 + \$15}' /proc/\$(pgrep -n -x -f \"$app\")/stat >>$scratch/$1"; }
painted() { echo "painted 120 80 900 500 300 $1"; }
cat >"$scratch/script.txt" <<S
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
$(sign_in_steps)
click $skip_service
settle
click $nav_backup
settle
$(painted backup)
click $run_now
settle
click $skip_encryption
until [ "\$(sqlite3 "$db" "select count(*) from backup_jobs where status='completed'")" -ge 1 ]
settle
click $edit_set
settle
$(painted editor)
shot editor-1-after-run
$(ticks idle.ticks)
until sleep 10
$(ticks idle.ticks)
wheel $page_point 12 15
settle
$(painted editor-schedule)
shot editor-2-manual-schedule
close
S
bash "$here/xvfb_run_window.sh" "$app" "$scratch" editor "$probe" --script "$scratch/script.txt" "$shots"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc; its error output:"
  tail -40 "$scratch/editor.err"
  exit 1
fi
if [[ -f "$scratch/idle.ticks" ]]; then
  echo "processor time with the editor open, 10 s idle: $(( $(tail -1 "$scratch/idle.ticks") - $(head -1 "$scratch/idle.ticks") )) ticks"
fi
echo "the editor became still; screenshots in $shots"
