#!/usr/bin/env bash
# The pages whose texts depend on the system, on the real window on a
# virtual X server against the account-backend stand-in, as a Linux user
# sees them: a file set made from the command line while signed out, then a
# sign-in on the window (the background service's offer is pictured, then
# skipped); the Settings page's background service section and its note on
# starting at login; the Backup page's set card, a run of the set (Run Now)
# and its editor with Network PC and Google Drive ticked, down to its
# options; the Dashboard's Your Devices; the Restore page's destination step
# with the alternate and staging folders' hints and the refusal of a path
# that is not whole; the About page's paths and its apply log. Each page
# must paint (its area holds text) and is pictured in <shots>, to be looked
# at; the window must end on its close request. Pointer and keys go through
# the X test extension.
#   xvfb_linux_texts_test.sh <app> <probe> <account backend> <shots>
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
tick_network="173 489"     # the set's editor: Network PC's box
tick_google="173 622"      # the set's editor: Google Drive's box, below the opened Network PC
nav_about="47 575"         # the rail: About
browse_point="1000 285"    # Restore page, the restore point's card: Browse
mark_all="170 300"         # Restore page, Select Files: the box of the tree's root
continue_point="1009 653"  # Restore page, Select Files scrolled down: Continue
use_temp="152 526"         # Restore page, Destination: Use temporary directory
alternate="152 332"        # Restore page, Destination (the temporary folder shown): Alternate location
custom_folder="560 376"    # Restore page, Destination: the alternate location's field
start_restore="997 653"    # Restore page, Destination: Start Restore
apply_log="634 321"        # About page, four notches down: Show last apply log

"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }
"$app" sets create file Documents --source "$scratch/source" --dest local --local-path "$scratch/dest" \
  >"$scratch/create.out" 2>&1 || { echo "sets create failed:"; cat "$scratch/create.out"; exit 1; }

# The page area right of the rail must hold text once a page is shown.
painted() { echo "painted 120 80 900 500 300 $1"; }
cat >"$scratch/script.txt" <<S
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
$(sign_in_steps)
shot texts-1-service-offer
click $skip_service
settle
click $nav_settings
settle
$(painted settings)
wheel $page_point 10 15
settle
shot texts-2-settings-service
wheel $page_point 5 15
settle
shot texts-3-settings-login
click $nav_backup
settle
$(painted backup)
shot texts-4-backup-card
click $run_now
settle
click $skip_encryption
until [ "\$(sqlite3 "$db" "select count(*) from backup_jobs where status='completed'")" -ge 1 ]
settle
click $edit_set
$(painted editor)
click $tick_network
click $tick_google
wheel $page_point 3 15
$(painted editor-destinations)
shot texts-4b-editor-destinations
wheel $page_point 20 15
$(painted editor-options)
shot texts-4c-editor-options
click $nav_dashboard
settle
wheel $page_point 30 15
settle
$(painted dashboard)
shot texts-5-dashboard-devices
click $nav_restore
settle
$(painted restore)
shot texts-6-restore
click $browse_point
settle
click $mark_all
wheel 700 200 10 15
settle
click $continue_point
settle
click $use_temp
click $alternate
settle
shot texts-6b-restore-destination
click $custom_folder
type restored
click $start_restore
settle
shot texts-6c-restore-refusal
click $nav_about
settle
wheel $page_point 4 15
settle
shot texts-7-about
click $apply_log
settle
shot texts-7b-about-apply-log
key Escape
settle
close
S
bash "$here/xvfb_run_window.sh" "$app" "$scratch" texts "$probe" --script "$scratch/script.txt" "$shots"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc; its error output:"
  tail -40 "$scratch/texts.err"
  exit 1
fi
echo "the pages painted; screenshots in $shots"
