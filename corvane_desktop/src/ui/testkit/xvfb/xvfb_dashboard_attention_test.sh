#!/usr/bin/env bash
# The Dashboard says "Protected" only when it is true, on the real window
# against the account-backend stand-in, judged by the banner's colour:
#  1. "Docs" fails (its source folder moved away), "Mail" completes after it,
#     and Docs is switched off on the Backup page: the banner is amber, not
#     green, and says what needs attention.
#  2. Docs is deleted and three sets that never ran sit beside Mail,
#     switched off: the banner is amber again.
# Screenshots of both Dashboards (and of the Backup page where Docs is
# switched off) go to <shots>.
#   xvfb_dashboard_attention_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_user_env.sh"
mkdir -p "$scratch/docs" "$scratch/mail" "$scratch/dest" "$shots"
printf 'quarterly figures\n' >"$scratch/docs/report.txt"
printf 'inbox\n' >"$scratch/mail/inbox.mbox"
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"
"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }
sql() { sqlite3 "$db" "$1" 2>/dev/null; }
# The window plays <script file> and closes; fails the test when it does not end well.
run_window() {  # <script file> <name>
  echo close >>"$1"
  bash "$here/xvfb_run_window.sh" "$app" "$scratch" "$2" "$probe" --script "$1" "$shots"
  local rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "the window's run \"$2\" ended with $rc (3: a step failed, the banner's colour among them); its output:"
    tail -20 "$scratch/$2.err"
    exit 1
  fi
}
make_set() {  # <name> <source>
  "$app" sets create file "$1" --source "$2" --dest local --local-path "$scratch/dest" >>"$scratch/cli.out" 2>&1 ||
    { echo "sets create $1 failed:"; tail "$scratch/cli.out"; exit 1; }
}
# The protection banner's area of the Dashboard (its icon and title), and
# the theme's success green and warning amber: the banner must be amber and
# hold no green.
banner="140 80 400 60"
docs_switch="1047 148"  # the Backup page: the first card's (Docs') switch
amber_not_green() {  # <name>
  echo "colour $banner F59E0B 40 1000000 $1-amber"
  echo "colour $banner 22C55E 0 10 $1-green"
}

# 1. Docs fails, then Mail completes, from the command line.
make_set Docs "$scratch/docs"
make_set Mail "$scratch/mail"
mv "$scratch/docs" "$scratch/docs.moved"
"$app" backup start Docs >>"$scratch/cli.out" 2>&1 && { echo "Docs backed up without its folder"; exit 1; }
"$app" backup start Mail >>"$scratch/cli.out" 2>&1 || { echo "Mail failed:"; tail "$scratch/cli.out"; exit 1; }
[[ "$(sql "select last_run_status from backup_sets where name='Docs'")" == failed ]] ||
  { echo "Docs' last run is not failed"; exit 1; }

cat >"$scratch/first.txt" <<S
window
until [ \$(curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"/captcha/v1/issue"' | wc -l) -ge 1 ]
$(sign_in_steps)
click $skip_service
click $nav_backup
settle
click $docs_switch
until sqlite3 "$db" "select 1 from backup_sets where name='Docs' and enabled=0" | grep -q 1
settle
shot dashboard-attention-1-docs-switched-off
click $nav_dashboard
settle
shot dashboard-attention-2-failed-set-switched-off
$(amber_not_green failed-set-off)
S
run_window "$scratch/first.txt" first

# 2. Docs gone; three sets that never ran, switched off (as their cards'
#    switches store it), beside Mail.
"$app" sets delete Docs >>"$scratch/cli.out" 2>&1 || { echo "sets delete Docs failed"; tail "$scratch/cli.out"; exit 1; }
for n in 1 2 3; do make_set "Old $n" "$scratch/mail"; done
sql "update backup_sets set enabled=0 where name like 'Old %'"
cat >"$scratch/second.txt" <<S
window
settle
shot dashboard-attention-3-never-ran-switched-off
$(amber_not_green never-ran-off)
S
run_window "$scratch/second.txt" second
echo "the Dashboard named what needs attention in both profiles; screenshots in $shots"
