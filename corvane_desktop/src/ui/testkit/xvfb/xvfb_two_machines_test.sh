#!/usr/bin/env bash
# Two machines of one account on the real window, against the
# account-backend stand-in: machine A (computer name PC-A) makes a file set
# from the command line while signed out, then signs in on the window (its
# synchronisation runs before the device is registered). The account must
# hold the set with A's device id as owner. Machine B (PC-B) signs in on its
# window: it holds the set as another device's (its Dashboard counts it as
# such, its card is read-only) and `backup start` on B refuses to run it.
# Screenshots of B's Dashboard and Backup page go to <shots>. Each machine
# has only what a user's session has (its own scratch profile).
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
      QTWEBENGINE_CHROMIUM_FLAGS QTWEBENGINE_RESOURCES_PATH CORVANE_NOTIFICATIONS_FILE CORVANE_HOST_ROOT
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
mkdir -p "$shots"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"

# One machine's user session: its own profile and computer name.
machine() {  # <name>
  local home="$scratch/$1"
  mkdir -p "$home/programdata" "$home/xdg" "$home/home" "$home/runtime" "$home/source" "$home/dest"
  chmod 700 "$home/runtime"
  export COMPUTERNAME="$1" PROGRAMDATA="$home/programdata" XDG_DATA_HOME="$home/xdg" HOME="$home/home"
  export XDG_RUNTIME_DIR="$home/runtime" TZ=UTC LANG=C.UTF-8
  db="$home/programdata/Corvane/corvane.db"
  machine_dir="$home"
  "$app" config set supabase_url "$base/functions/v1" >/dev/null &&
    "$app" config set supabase_anon_key "$key" >/dev/null &&
    "$app" config set website_url "$base" >/dev/null || { echo "config set failed on $1"; exit 1; }
}
sql() { sqlite3 "$db" "$1" 2>/dev/null; }
# The window signs in, skips the background service's offer, then plays
# the steps in <steps file> and closes.
sign_in_and() {  # <steps file> <name>
  cat >"$machine_dir/script.txt" <<S
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
settle
click $email_field
type $email
click $password_field
type $password
key Return
until sqlite3 "$db" "select 1 from settings where key='device_id' and value<>''" | grep -q 1
settle
click $skip_service
settle
S
  cat "$1" >>"$machine_dir/script.txt"
  echo close >>"$machine_dir/script.txt"
  bash "$here/xvfb_run_window.sh" "$app" "$machine_dir" "$2" "$probe" --script "$machine_dir/script.txt" "$shots"
  local rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "the window's run \"$2\" ended with $rc; its error output:"
    tail -40 "$machine_dir/$2.err"
    exit 1
  fi
}
# The owner the account holds for the set.
backend_owner() {
  sqlite3 "$scratch/backend.db" "select json_extract(row, '\$.owning_device_id') from backup_sets where id='$1'"
}

# Machine A: the set made signed out, then the sign-in.
machine PC-A
printf 'quarterly figures\n' >"$machine_dir/source/report.txt"
"$app" sets create file "Docs A" --source "$machine_dir/source" --dest local --local-path "$machine_dir/dest" \
  >"$machine_dir/create.out" 2>&1 || { echo "sets create failed:"; cat "$machine_dir/create.out"; exit 1; }
set_id="$(sql "select id from backup_sets where name='Docs A'")"
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id' and remote_dirty=0" | grep -q 1
S
sign_in_and "$machine_dir/steps.txt" a-sign-in
device_a="$(sql "select value from settings where key='device_id'")"
owner="$(backend_owner "$set_id")"
if [[ -z "$device_a" || "$owner" != "$device_a" ]]; then
  echo "the account holds the set of machine A with owner \"$owner\", not A's device id \"$device_a\""
  exit 1
fi

# Machine B: the set is another device's there.
machine PC-B
cat >"$machine_dir/steps.txt" <<S
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id'" | grep -q 1
settle
shot two-machines-b-dashboard
click $nav_backup
settle
shot two-machines-b-backup
S
sign_in_and "$machine_dir/steps.txt" b-sign-in
device_b="$(sql "select value from settings where key='device_id'")"
row="$(sql "select owning_device_id, is_remote_mirror from backup_sets where id='$set_id'")"
if [[ "$device_b" == "$device_a" || "$row" != "$device_a|1" ]]; then
  echo "machine B ($device_b) holds the set as \"$row\", not as A's ($device_a) read-only set"
  exit 1
fi
run="$("$app" backup start "Docs A" 2>&1)"
rc=$?
if [[ $rc -ne 1 || "$run" != *"\"Docs A\" is owned by another device — run it there."* ]]; then
  echo "backup start on machine B ended with $rc: $run"
  exit 1
fi
owner="$(backend_owner "$set_id")"
[[ "$owner" == "$device_a" ]] || { echo "after B's sign-in the account names \"$owner\" as the owner"; exit 1; }
echo "the set made on A while signed out is A's at the account and another device's on B; screenshots in $shots"
