#!/usr/bin/env bash
# The Schedule page at a thousand sets under a person's wheel, on the real
# window on a virtual X server (1400x900): 1,001 file sets made with
# `sets create` while signed out, then a sign-in on the window against the
# account-backend stand-in. The page is opened, left and opened again (a
# page built anew over the whole list); with the pointer over the list the
# wheel turns 1 notch, then 60 notches four times, then 500 notches three
# times (15 ms a notch, through the X test extension), then one notch up,
# Ctrl+End and Home. After every step the list's area of the window must hold painted
# rows (dark pixels of their texts), not a blank card; the counts are
# printed and a screenshot of each step goes to <shots>.
#   xvfb_schedule_wheel_test.sh <app> <probe> <account backend> <shots>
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
sets=1001
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"

"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }

# The sets, signed out, four commands at a time (each its own process on the
# one database, as a user's script would run them).
started=$SECONDS
seq -f "%04g" 0 $((sets - 1)) |
  xargs -P 4 -I{} "$app" sets create file "Set {}" --source "$scratch/source" --dest local \
    --local-path "$scratch/dest" >"$scratch/create.out" 2>&1 || { echo "sets create failed:"; tail "$scratch/create.out"; exit 1; }
made="$(sqlite3 "$db" "select count(*) from backup_sets")"
[[ "$made" == "$sets" ]] || { echo "$made sets stored, not $sets"; exit 1; }
echo "$sets sets made in $((SECONDS - started)) s"

# The list's area of the window (inside the "Backup Set Schedules" card, left
# of the scroll bar) in three bands of 200 pixels, each of which a part of
# the list in view fills with rows (their texts' dark pixels: at least
# `least` of them) while a blank card shows none; the pointer over the
# page's margin right of the cards.
pointer="1080 400"
least=200
painted() {  # <name>
  local band
  for band in 40 240 440; do echo "painted 150 $band 900 200 $least $1-from-$band"; done
}
steps="$scratch/steps.txt"
{
  echo "shot schedule-wheel-0-opened-again"
  painted opened-again
  n=1
  for notches in 1 60 60 60 60 500 500 500 -1; do
    echo "wheel $pointer $notches 15"
    painted "step-$n-wheel-$notches"
    echo "shot schedule-wheel-$n"
    n=$((n + 1))
  done
  # A click on the page's margin gives the page the keys.
  echo "click $pointer"
  echo "key End ctrl"
  painted "step-$n-ctrl-end"
  echo "shot schedule-wheel-$n-ctrl-end"
  n=$((n + 1))
  echo "key Home"
  painted "step-$n-home"
} >"$steps"

cat >"$scratch/script.txt" <<S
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
click $nav_schedule
settle
click $nav_dashboard
settle
click $nav_schedule
settle
$(cat "$steps")
close
S
bash "$here/xvfb_run_window.sh" --screen 1400x900 "$app" "$scratch" wheel "$probe" --script "$scratch/script.txt" \
  "$shots"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc (3: a step of the list was blank); its error output:"
  tail -20 "$scratch/wheel.err"
  exit 1
fi
echo "the Schedule page painted its rows at every wheel step over $sets sets in $((SECONDS - started)) s; screenshots in $shots"
