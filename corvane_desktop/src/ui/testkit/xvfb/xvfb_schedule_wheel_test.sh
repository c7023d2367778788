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
#
# With "mixed", the rows are of two heights, as a user's list becomes when
# sets made Hourly and then switched off sit beside "One Time" rows (an
# Hourly row has no date and time fields): blocks of 25 sets, every other
# one, are Hourly and off, so that the rows built around the view are of
# one height here and of the other a screen further. The wheel then turns both
# ways, at a person's pace and all at once, and after several of the steps
# the window is left alone for five seconds: a shot every half second must
# be painted and the same as the first (the page is still), and the
# window's processor time over those seconds must stay under a tenth of a
# core (a page whose list never settles keeps a core busy).
#   xvfb_schedule_wheel_test.sh <app> <probe> <account backend> [mixed] <shots>
set -u
app="$1" probe="$2" backend="$3" mode="" shots="$4"
if [[ $# -ge 5 ]]; then mode="$4" shots="$5"; fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_user_env.sh"
mkdir -p "$scratch/source" "$scratch/dest" "$scratch/shots" "$shots"
printf 'quarterly figures\n' >"$scratch/source/report.txt"
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
sets=1001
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
name="wheel"
if [[ "$mode" == "mixed" ]]; then
  name="mixed"
  # What the window stores when a set is made Hourly and switched off (the
  # window is not running yet).
  sqlite3 "$db" "update backup_sets set schedule_type='hourly', enabled=0
                 where (cast(substr(name, 5) as integer) / 25) % 2 = 1" ||
    { echo "the sets could not be made Hourly"; exit 1; }
  echo "$(sqlite3 "$db" "select count(*) from backup_sets where schedule_type='hourly'") of them Hourly and off"
fi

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
# Five seconds left alone: the window's processor time (from its
# /proc/<pid>/stat, fields utime and stime) before and after, and a shot
# every half second, each painted; the shots are compared after the run.
idle() {  # <name>
  local i
  echo "until sleep 1"
  echo "until awk '{print \$14 + \$15}' /proc/\$(cat '$scratch/$name.pid')/stat >'$scratch/$1.cpu0'"
  for i in $(seq 0 9); do
    echo "shot $1-still-$i"
    echo "painted 150 240 900 200 $least $1-still-$i"
    echo "until sleep 0.5"
  done
  echo "until awk '{print \$14 + \$15}' /proc/\$(cat '$scratch/$name.pid')/stat >'$scratch/$1.cpu1'"
  echo "$1" >>"$scratch/idles.txt"
}
steps="$scratch/steps.txt"
if [[ "$mode" == "mixed" ]]; then
  {
    echo "shot schedule-mixed-0-opened"
    painted mixed-opened
    n=1
    # notches, milliseconds between them, and whether the window is then left alone
    # Down to about two thirds of the list, back, and deeper still: the
    # further down, the more a changed estimate moves the window.
    for step in "1 15 -" "60 15 idle" "60 0 idle" "120 15 idle" "500 15 idle" "500 15 idle" "-60 15 idle" \
                "-60 0 idle" "500 0 idle" "-500 15 idle" "-1 15 idle"; do
      read -r notches pace rest <<<"$step"
      echo "wheel $pointer $notches $pace"
      painted "mixed-$n-wheel-$notches"
      echo "shot schedule-mixed-$n"
      [[ "$rest" == "idle" ]] && idle "mixed-$n-idle"
      n=$((n + 1))
    done
    echo "click $pointer"
    echo "key End ctrl"
    painted "mixed-$n-ctrl-end"
    idle "mixed-$n-ctrl-end-idle"
    echo "shot schedule-mixed-$n-ctrl-end"
    n=$((n + 1))
    echo "key Home"
    painted "mixed-$n-home"
    idle "mixed-$n-home-idle"
  } >"$steps"
else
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
fi

cat >"$scratch/script.txt" <<S
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
$(sign_in_steps)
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
bash "$here/xvfb_run_window.sh" --screen 1400x900 "$app" "$scratch" "$name" "$probe" --script "$scratch/script.txt" \
  "$scratch/shots"
rc=$?
# The steps' pictures (and any blank one) for the eye; the idle shots only
# where they differ.
cp "$scratch"/shots/schedule-*.png "$scratch"/shots/*-blank.png "$shots"/ 2>/dev/null
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc (3: a step of the list was blank); its error output:"
  tail -20 "$scratch/$name.err"
  exit 1
fi
failed=0
hz="$(getconf CLK_TCK)"
while read -r idle; do
  busy=$(( $(cat "$scratch/$idle.cpu1") - $(cat "$scratch/$idle.cpu0") ))
  # 5 s and the 10 shots' own pauses: about 6 s, of which a tenth is 0.6 s.
  echo "$idle: the window used $((busy * 1000 / hz)) ms of processor time"
  if (( busy * 1000 / hz > 600 )); then
    echo "$idle: the window was busy while left alone"
    failed=1
  fi
  for i in $(seq 1 9); do
    if ! cmp -s "$scratch/shots/$idle-still-0.png" "$scratch/shots/$idle-still-$i.png"; then
      echo "$idle: the window's picture changed with no input (shot $i)"
      cp "$scratch/shots/$idle-still-0.png" "$scratch/shots/$idle-still-$i.png" "$shots"/
      failed=1
      break
    fi
  done
done < <(cat "$scratch/idles.txt" 2>/dev/null)
[[ $failed -eq 0 ]] || exit 1
echo "the Schedule page painted its rows at every wheel step over $sets sets in $((SECONDS - started)) s; screenshots in $shots"
