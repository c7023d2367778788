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

# One machine's user session: its own profile; the computer is not named.
machine() {  # <name>
  local home="$scratch/$1"
  mkdir -p "$home/programdata" "$home/xdg" "$home/home" "$home/runtime" "$home/source" "$home/dest"
  chmod 700 "$home/runtime"
  export PROGRAMDATA="$home/programdata" XDG_DATA_HOME="$home/xdg" HOME="$home/home"
  export XDG_RUNTIME_DIR="$home/runtime" TZ=UTC LANG=C.UTF-8
  db="$home/programdata/Corvane/corvane.db"
  machine_dir="$home"
  if [[ ! -f "$db" ]]; then
    "$app" config set supabase_url "$base/functions/v1" >/dev/null &&
      "$app" config set supabase_anon_key "$key" >/dev/null &&
      "$app" config set website_url "$base" >/dev/null || { echo "config set failed on $1"; exit 1; }
  fi
}
sql() { sqlite3 "$db" "$1" 2>/dev/null; }
sign_in_steps() {
  cat <<S
settle
click $email_field
type $email
click $password_field
type $password
key Return
until sqlite3 "$db" "select 1 from settings where key='device_id' and value<>''" | grep -q 1
settle
S
}
run_window() {  # <script file> <name>
  echo close >>"$1"
  bash "$here/xvfb_run_window.sh" "$app" "$machine_dir" "$2" "$probe" --script "$1" "$shots"
  local rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "the window's run \"$2\" ended with $rc; its error output:"
    tail -40 "$machine_dir/$2.err"
    exit 1
  fi
}
first_sign_in() {  # <steps file> <name>
  {
    echo window
    echo "until [ \$(curl -sf -H \"apikey: $key\" \"$base/__admin/requests\" | grep -o '\"/captcha/v1/issue\"' | wc -l) -ge $(cat "$scratch/issued") ]"
    sign_in_steps
    echo "click $skip_service"
    echo settle
    cat "$1"
  } >"$machine_dir/script.txt"
  echo $(( $(cat "$scratch/issued") + 1 )) >"$scratch/issued"
  run_window "$machine_dir/script.txt" "$2"
}
echo 1 >"$scratch/issued"
account_row() {  # <set id> <key>
  sqlite3 "$scratch/backend.db" "select json_extract(row, '\$.$2') from backup_sets where id='$1'"
}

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
