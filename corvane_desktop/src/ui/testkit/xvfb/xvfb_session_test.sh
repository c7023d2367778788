#!/usr/bin/env bash
# A user's session with the real window on a virtual X server, against the
# account-backend stand-in started on a free loopback port: sign in on the
# sign-in page (the stand-in's security check passes by itself), close; make
# a file set and back it up from the command line;
# open the window again (its start-up synchronisation sends the set to the
# account), Log Out on the Settings page, sign in again, open the Restore
# page. The set must still be this machine's (not another device's mirror)
# and its restore point offered; the window must end on its close request
# with every process it started (the web engine's helpers) ended with it.
# Screenshots of each state go to <shots>. The security check has passed
# once the stand-in has issued its token (its request log says so). Pointer and keys go through the X
# test extension, as a person's would; the window gets only what a user's
# session has (a scratch profile), nothing of the test's.
#   xvfb_session_test.sh <app> <probe> <account backend> <shots>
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

# The stand-in, its account and its security check.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_standin.sh"

# Pointed at the stand-in as its guide says, from the command line.
"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }

sql() { sqlite3 "$db" "$1" 2>/dev/null; }
# One run of the window under the probe's script; fails the test when the
# window does not end, ends with an error, or leaves a process behind.
run_window() {  # <script> <name>
  local script="$1" name="$2"
  bash "$here/xvfb_run_window.sh" "$app" "$scratch" "$name" "$probe" --script "$script" "$shots"
  local rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "the window's run \"$name\" ended with $rc; its error output:"
    tail -40 "$scratch/$name.err"
    exit 1
  fi
  echo "run \"$name\": $(sort -u "$scratch/$name.helpers" 2>/dev/null | wc -l) processes the window started, all ended with it"
}

# The window's places (the rail's entries, the sign-in page's fields, the
# Settings page's Log Out), as the screenshots show them.
source "$here/xvfb_session_places.sh"

# 1. The first sign-in; the offer of the background service is skipped.
cat >"$scratch/first.txt" <<EOF
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
settle
shot session-1-sign-in
click $email_field
type $email
click $password_field
type $password
key Return
until sqlite3 "$db" "select 1 from settings where key='device_id' and value<>''" | grep -q 1
settle
shot session-2-signed-in
click $skip_service
settle
close
EOF
run_window "$scratch/first.txt" first

# 2. A file set and its backup, from the command line.
"$app" sets create file Documents --source "$scratch/source" --dest local --local-path "$scratch/dest" \
  >"$scratch/create.out" 2>&1 || { echo "sets create failed:"; cat "$scratch/create.out"; exit 1; }
"$app" backup start Documents >"$scratch/backup.out" 2>&1 || { echo "backup failed:"; cat "$scratch/backup.out"; exit 1; }
set_id="$(sql "select id from backup_sets where name='Documents'")"
[[ -n "$set_id" ]] || { echo "no set stored"; exit 1; }

# 3. The window again: the set reaches the account; Log Out; sign in again;
#    the Restore page.
cat >"$scratch/second.txt" <<EOF
window
until sqlite3 "$db" "select 1 from backup_sets where id='$set_id' and remote_dirty=0" | grep -q 1
settle
shot session-3-set-synchronised
click $nav_settings
settle
click $log_out
until ! sqlite3 "$db" "select 1 from settings where key='device_id' and value<>''" | grep -q 1
settle
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 2 ]
settle
shot session-4-signed-out
click $email_field
type $email
click $password_field
type $password
key Return
until sqlite3 "$db" "select 1 from settings where key='device_id' and value<>''" | grep -q 1
settle
click $nav_restore
settle
shot session-5-restore-after-sign-in-again
close
EOF
run_window "$scratch/second.txt" second

# The set is this machine's still, in the database the window wrote.
owner="$(sql "select owning_device_id from backup_sets where id='$set_id'")"
device="$(sql "select value from settings where key='device_id'")"
mirror="$(sql "select is_remote_mirror from backup_sets where id='$set_id'")"
if [[ "$mirror" != 0 || "$owner" != "$device" ]]; then
  echo "after signing out and in the set is another device's: is_remote_mirror=$mirror owner=$owner device=$device"
  exit 1
fi
echo "signed in, out and in again as user $(id -un); the set stayed this machine's; screenshots in $shots"
