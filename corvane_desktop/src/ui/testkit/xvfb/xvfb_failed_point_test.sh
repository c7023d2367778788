#!/usr/bin/env bash
# The Restore page over points `restore list` marks, on the real window on a
# virtual X server against the account-backend stand-in: after a sign-in, a
# file set is backed up twice from the command line, the second time with one
# of its two files unreadable (the run fails and its point lacks that file),
# and a second set is backed up under a clock 40 minutes fast. The window
# then opens the Restore page (the failed backup's card and the card dated
# ahead say so), opens the failed backup's point (its notice above the
# files), marks everything and restores it into a new folder (the completion
# says what the point lacks). The restored folder must hold the file the
# point holds and not the one it lacks. Screenshots of each state go to
# <shots>.
#   xvfb_failed_point_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
scratch="$(mktemp -d)"
backend_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  chmod -R u+rw "$scratch" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime" "$scratch/source" \
         "$scratch/fast" "$scratch/dest" "$shots"
chmod 700 "$scratch/runtime"
printf 'quarterly figures\n' >"$scratch/source/report.txt"
printf 'read me\n' >"$scratch/source/readme.txt"
printf 'made under a fast clock\n' >"$scratch/fast/fast.txt"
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
"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }

run_window() {  # <script> <name>
  local script="$1" name="$2"
  bash "$here/xvfb_run_window.sh" "$app" "$scratch" "$name" "$probe" --script "$script" "$shots"
  local rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "the window's run \"$name\" ended with $rc; its error output:"
    tail -40 "$scratch/$name.err"
    exit 1
  fi
}
source "$here/xvfb_session_places.sh"
browse_first_card="1000 297"  # Restore page: the first card's Browse
mark_root="170 358"           # Select Files: the mark of the tree's top
continue_button="1009 653"    # Select Files, scrolled to its end: Continue
alternate_location="152 356"  # Destination: Alternate location
folder_field="560 404"        # Destination: its folder field
start_restore="997 653"       # Destination: Start Restore

# 1. The sign-in; the offer of the background service is skipped.
cat >"$scratch/sign-in.txt" <<EOT
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
$(sign_in_steps)
click $skip_service
settle
close
EOT
run_window "$scratch/sign-in.txt" sign-in

# 2. The backups, from the command line: a good one, one that cannot read
#    readme.txt (run without the capabilities that let root read any file),
#    and one of another set under a clock 40 minutes fast.
"$app" sets create file Documents --source "$scratch/source" --dest local --local-path "$scratch/dest" \
  >"$scratch/create.out" 2>&1 || { echo "sets create failed:"; cat "$scratch/create.out"; exit 1; }
"$app" backup start Documents >"$scratch/good.out" 2>&1 || { echo "backup failed:"; cat "$scratch/good.out"; exit 1; }
chmod 000 "$scratch/source/readme.txt"
setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search \
  "$app" backup start Documents >"$scratch/failed.out" 2>&1
failed=$?
chmod 644 "$scratch/source/readme.txt"
[[ $failed -eq 1 ]] || { echo "the backup without readme.txt ended with $failed:"; cat "$scratch/failed.out"; exit 1; }
if command -v faketime >/dev/null; then
  "$app" sets create file "Fast clock" --source "$scratch/fast" --dest local --local-path "$scratch/dest" \
    >>"$scratch/create.out" 2>&1 || { echo "sets create failed:"; cat "$scratch/create.out"; exit 1; }
  faketime -f +40m "$app" backup start "Fast clock" >"$scratch/fast.out" 2>&1 ||
    { echo "the backup under a fast clock failed:"; cat "$scratch/fast.out"; exit 1; }
else
  echo "faketime is not installed: no set backed up under a fast clock"
fi

# 3. The window: the Restore page, the failed backup's point, its restore.
cat >"$scratch/restore.txt" <<EOT
window
settle
click $nav_restore
settle
shot failed-point-1-source
click $browse_first_card
settle
shot failed-point-2-select-files
click $mark_root
settle
wheel 800 600 10 0
settle
click $continue_button
settle
click $alternate_location
settle
click $folder_field
type $scratch/out
key Tab
settle
shot failed-point-3-destination
click $start_restore
until [ -f $scratch/out/source/report.txt ]
settle
shot failed-point-4-complete
close
EOT
run_window "$scratch/restore.txt" restore

if [[ ! -f "$scratch/out/source/report.txt" || -e "$scratch/out/source/readme.txt" ]]; then
  echo "the restore of the failed backup's point gave:"
  ls -R "$scratch/out"
  exit 1
fi
echo "the failed backup's point restored what it holds; screenshots in $shots"
