#!/usr/bin/env bash
# Two machines of one account on the real window, against the
# account-backend stand-in, as two Linux desktop sessions are: neither names
# the computer (no COMPUTERNAME, no HOSTNAME), so both go by the system's
# host name. Each machine makes a file set "Docs" from the command line while
# signed out, then signs in on its window (and backs the set up).
#  1. Two machines never become one device: each registers a device of its
#     own (named by the host name, platform linux); the account holds each
#     set with its maker's device id; on B, A's set is another device's
#     (its card, Schedule row and Dashboard say so), `backup start Docs`
#     refuses the shared name naming both sets, A's set by its id is
#     refused and B's own runs.
#  2. A set made here stays this machine's whatever its device id: A's
#     device is removed at the account, A's window signs out and in again
#     and gets a new device id; A's set is still A's (its card runs, the
#     Dashboard counts it), the account holds it under the new id, and
#     `backup start` runs it by its id.
# Screenshots of B's and A's pages go to <shots>. Each machine has only what
# a user's session has (its own scratch profile).
#   xvfb_two_machines_test.sh <app> <probe> <account backend> <shots>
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
host="$(uname -n)"

source "$here/xvfb_machines.sh"
# The owner the account holds for a set.
backend_owner() {
  sqlite3 "$scratch/backend.db" "select json_extract(row, '\$.owning_device_id') from backup_sets where id='$1'"
}
# A set made from the command line while signed out.
make_docs() {
  printf 'figures of %s\n' "$1" >"$machine_dir/source/report.txt"
  "$app" sets create file Docs --source "$machine_dir/source" --dest local --local-path "$machine_dir/dest" \
    >"$machine_dir/create.out" 2>&1 || { echo "sets create failed on $1:"; cat "$machine_dir/create.out"; exit 1; }
  sql "select id from backup_sets where name='Docs'"
}
# A backup of this machine's set, by its id, from the command line.
back_up() {  # <set id> <what>
  "$app" backup start "$1" >"$machine_dir/backup.out" 2>&1 ||
    { echo "$2 did not run:"; cat "$machine_dir/backup.out"; exit 1; }
}

# --- 1. Machine A, then machine B.
machine a
set_a="$(make_docs A)"
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_a' and remote_dirty=0" | grep -q 1
S
first_sign_in "$machine_dir/steps.txt" a-sign-in
device_a="$(sql "select value from settings where key='device_id'")"
owner="$(backend_owner "$set_a")"
[[ -n "$device_a" && "$owner" == "$device_a" ]] ||
  { echo "the account holds A's set with owner \"$owner\", not A's device id \"$device_a\""; exit 1; }
back_up "$set_a" "A's own set"

machine b
set_b="$(make_docs B)"
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_a'" | grep -q 1
until sqlite3 "$db" "select 1 from backup_sets where id='$set_b' and remote_dirty=0" | grep -q 1
settle
shot two-machines-b-dashboard
click $nav_backup
settle
shot two-machines-b-backup
click $nav_schedule
settle
shot two-machines-b-schedule
S
first_sign_in "$machine_dir/steps.txt" b-sign-in
device_b="$(sql "select value from settings where key='device_id'")"
devices="$(sqlite3 "$scratch/backend.db" "select count(*) || ':' || count(distinct id) from devices where name='$host' and platform='linux'")"
if [[ -z "$device_b" || "$device_b" == "$device_a" || "$devices" != "2:2" ]]; then
  echo "two machines without a computer name became \"$device_a\" and \"$device_b\" ($devices devices named $host)"
  exit 1
fi
row="$(sql "select owning_device_id, is_remote_mirror from backup_sets where id='$set_a'")"
[[ "$row" == "$device_a|1" ]] || { echo "machine B holds A's set as \"$row\", not as A's ($device_a) read-only set"; exit 1; }
[[ "$(backend_owner "$set_b")" == "$device_b" ]] || { echo "the account does not hold B's set under B's device"; exit 1; }
run="$("$app" backup start Docs 2>&1)"
rc=$?
if [[ $rc -ne 1 || "$run" != *"Multiple sets named \"Docs\" (2)"* || "$run" != *"id $set_a, another device's"* ||
      "$run" != *"id $set_b, this machine's"* ]]; then
  echo "backup start of the shared name on machine B ended with $rc: $run"
  exit 1
fi
run="$("$app" backup start "$set_a" 2>&1)"
rc=$?
[[ $rc -eq 1 && "$run" == *"\"Docs\" is owned by another device — run it there."* ]] ||
  { echo "backup start of A's set on machine B ended with $rc: $run"; exit 1; }
back_up "$set_b" "B's own set"

# --- 2. A's device removed at the account; A signs out and in again.
machine a
sqlite3 "$scratch/backend.db" "update devices set status='revoked' where id='$device_a'"
{
  echo window
  echo settle
  echo "click $nav_settings"
  echo settle
  echo "click $log_out"
  echo "until ! sqlite3 \"$db\" \"select 1 from settings where key='device_id' and value<>''\" | grep -q 1"
  echo "until [ \$(curl -sf -H \"apikey: $key\" \"$base/__admin/requests\" | grep -o '\"/captcha/v1/issue\"' | wc -l) -ge $(cat "$scratch/issued") ]"
  sign_in_steps
  echo "until sqlite3 \"$db\" \"select 1 from backup_sets where id='$set_a' and remote_dirty=0 and owning_device_id=(select value from settings where key='device_id')\" | grep -q 1"
  echo "until sqlite3 \"$db\" \"select 1 from backup_sets where id='$set_b'\" | grep -q 1"
  echo settle
  echo "click $nav_dashboard"
  echo settle
  echo "shot two-machines-a-dashboard-new-id"
  echo "click $nav_backup"
  echo settle
  echo "shot two-machines-a-backup-new-id"
  echo "click $nav_schedule"
  echo settle
  echo "shot two-machines-a-schedule-new-id"
} >"$machine_dir/again.txt"
run_window "$machine_dir/again.txt" a-again
device_a2="$(sql "select value from settings where key='device_id'")"
[[ -n "$device_a2" && "$device_a2" != "$device_a" && "$device_a2" != "$device_b" ]] ||
  { echo "after its device was removed A registered as \"$device_a2\" (was $device_a, B is $device_b)"; exit 1; }
[[ "$(backend_owner "$set_a")" == "$device_a2" ]] ||
  { echo "the account holds A's set under \"$(backend_owner "$set_a")\", not A's new id $device_a2"; exit 1; }
row="$(sql "select is_remote_mirror from backup_sets where id='$set_b'")"
[[ "$row" == "1" ]] || { echo "machine A holds B's set as its own ($row)"; exit 1; }
back_up "$set_a" "A's own set after its device id changed"
echo "two machines without a name are two devices; a set made here stayed this machine's under a new device id; screenshots in $shots"
