#!/usr/bin/env bash
# A set taken over on the real window, two installations of one account
# against the account-backend stand-in: machine A makes a file set "Docs"
# from the command line while signed out, signs in on its window and backs
# the set up; machine B (A's computer after its system was reinstalled: a
# new installation) signs in and holds "Docs" as another device's set. On
# B's Backup page the card offers "Take over"; its dialog says what that
# does; "Take Over" makes the set B's, here and at the account; B backs it up
# into the same restore points (A's point and B's both listed). A's window,
# started again, learns at its synchronisation that another installation
# runs the set: the card says so, its log has a line, and A's `backup start`
# refuses the set. Screenshots of both machines go to <shots>.
#   xvfb_take_over_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
scratch="$(mktemp -d)"
backend_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
unset QT_QPA_PLATFORM WAYLAND_DISPLAY QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINEPROCESS_PATH \
      QTWEBENGINE_CHROMIUM_FLAGS QTWEBENGINE_RESOURCES_PATH CORVANE_NOTIFICATIONS_FILE CORVANE_HOST_ROOT \
      COMPUTERNAME HOSTNAME
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
mkdir -p "$shots"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"
# The Backup page with one set: its card's "Take over", and the dialog's
# "Take Over" (the dialog centred on the window), as the screenshots show.
take_over_button="880 280"
take_over_confirm="703 411"

source "$here/xvfb_machines.sh"

# --- Machine A makes the set and backs it up.
machine a
printf 'figures of A\n' >"$machine_dir/source/report.txt"
"$app" sets create file Docs --source "$machine_dir/source" --dest local --local-path "$machine_dir/dest" \
  >"$machine_dir/create.out" 2>&1 || { echo "sets create failed:"; cat "$machine_dir/create.out"; exit 1; }
set_id="$(sql "select id from backup_sets where name='Docs'")"
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id' and remote_dirty=0" | grep -q 1
S
first_sign_in "$machine_dir/steps.txt" a-sign-in
device_a="$(sql "select value from settings where key='device_id'")"
"$app" backup start "$set_id" >"$machine_dir/backup.out" 2>&1 || { echo "A's backup failed:"; cat "$machine_dir/backup.out"; exit 1; }
dir_a="$machine_dir"

# --- Machine B takes it over on its window.
machine b
printf 'figures of B\n' >"$dir_a/source/report.txt"
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id' and is_remote_mirror=1" | grep -q 1
click $nav_backup
settle
shot take-over-b-button
click $take_over_button
settle
shot take-over-b-dialog
click $take_over_confirm
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id' and is_remote_mirror=0" | grep -q 1
settle
shot take-over-b-after
S
first_sign_in "$machine_dir/steps.txt" b-take-over
device_b="$(sql "select value from settings where key='device_id'")"
[[ -n "$device_b" && "$device_b" != "$device_a" ]] || { echo "B registered as \"$device_b\" (A is $device_a)"; exit 1; }
[[ "$(account_row "$set_id" owning_device_id)" == "$device_b" ]] ||
  { echo "the account holds the set under \"$(account_row "$set_id" owning_device_id)\", not B's $device_b"; exit 1; }
run="$("$app" backup start "$set_id" 2>&1)" || { echo "B's backup of the set it took over failed: $run"; exit 1; }
points="$("$app" restore list "$set_id" --json | grep -o '"version_ts"' | wc -l)"
[[ "$points" == "2" ]] || { echo "B lists $points restore points of the set, not A's and its own"; exit 1; }

# --- Machine A's window learns of it at its synchronisation.
machine a
{
  echo window
  echo "until sqlite3 \"$db\" \"select 1 from backup_sets where id='$set_id' and is_remote_mirror=1\" | grep -q 1"
  echo "until sqlite3 \"$db\" \"select 1 from settings where key='set_taken_over:$set_id'\" | grep -q 1"
  echo settle
  echo "click $nav_backup"
  echo settle
  echo "shot take-over-a-after"
} >"$machine_dir/after.txt"
run_window "$machine_dir/after.txt" a-after
grep -q "\"Docs\" ($set_id) was taken over by another installation" "$machine_dir/a-after.err" ||
  { echo "A's log says nothing of the take-over:"; tail -20 "$machine_dir/a-after.err"; exit 1; }
run="$("$app" backup start "$set_id" 2>&1)"
rc=$?
[[ $rc -eq 1 && "$run" == *"\"Docs\" is owned by another device — run it there."* ]] ||
  { echo "A's backup start of the set B took over ended with $rc: $run"; exit 1; }
[[ "$(account_row "$set_id" owning_device_id)" == "$device_b" ]] || { echo "A took the set back at the account"; exit 1; }
echo "B took A's set over; A stopped running it; screenshots in $shots"
