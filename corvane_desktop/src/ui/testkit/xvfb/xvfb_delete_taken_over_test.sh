#!/usr/bin/env bash
# Deletions on the machine that gave its sets up, on the real window, two
# installations of one account against the account-backend stand-in:
# machine A makes "Docs" and "Mail" and backs them up; machine B holds them
# as another device's. While A's window is open (its synchronisation done),
# B takes "Docs" over from the command line and backs it up; on A's Backup
# page "Delete" with "Also delete uploaded backup data" and the set's name
# typed is refused, saying who runs the set now: B's restore points and the
# account's row stay. A signs out, deletes "Mail" from the command line
# (recorded for the account), B takes "Mail" over, A signs in again: the
# synchronisation sends no deletion over B's set, says so and lists Mail as
# B's set. Screenshots
# of A's window go to <shots>.
#   xvfb_delete_taken_over_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
key="xvfb-public-key"
email="ada@example.com"
password="correct horse battery"
mkdir -p "$shots"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_user_env.sh"
# Neither machine names the computer.
unset COMPUTERNAME HOSTNAME
source "$here/xvfb_standin.sh"
source "$here/xvfb_session_places.sh"
source "$here/xvfb_machines.sh"
# The Backup page with the sets "Docs" and "Mail": the first card's
# "Delete"; in the delete dialog (centred on the window): "Also delete
# uploaded backup data", the field for the set's name and "Delete + wipe
# data", as the screenshots show them.
docs_delete="769 294"
wipe_box="327 287"
confirm_name="575 576"
wipe_confirm="718 639"

on_b() {  # <command...>: runs the executable as machine B's user
  env PROGRAMDATA="$scratch/b/programdata" XDG_DATA_HOME="$scratch/b/xdg" HOME="$scratch/b/home" \
    XDG_RUNTIME_DIR="$scratch/b/runtime" "$app" "$@"
}
manifests() {  # <dest> <set id>: the restore points stored there
  find "$1" -path "*/sets/$2/manifests/*.json" 2>/dev/null | wc -l
}
pulls() {
  curl -sf -H "apikey: $key" "$base/__admin/requests" | grep -o '"method":"GET","path":"/functions/v1/backup-sets-sync"' | wc -l
}

# --- Machine A makes both sets, signs in (they reach the account) and backs them up.
machine a
dir_a="$machine_dir"
mkdir -p "$dir_a/mail"
printf 'figures of A\n' >"$dir_a/source/report.txt"
printf 'letters of A\n' >"$dir_a/mail/letter.txt"
for set in "Docs:$dir_a/source" "Mail:$dir_a/mail"; do
  "$app" sets create file "${set%%:*}" --source "${set#*:}" --dest local --local-path "$dir_a/dest" \
    >"$dir_a/create.out" 2>&1 || { echo "sets create failed:"; cat "$dir_a/create.out"; exit 1; }
done
docs="$(sql "select id from backup_sets where name='Docs'")"
mail="$(sql "select id from backup_sets where name='Mail'")"
cat >"$dir_a/steps.txt" <<S
until [ "\$(sqlite3 "$db" "select count(*) from backup_sets where remote_dirty=0")" = 2 ]
S
first_sign_in "$dir_a/steps.txt" a-sign-in
device_a="$(sql "select value from settings where key='device_id'")"
for set in Docs Mail; do
  "$app" backup start "$set" >"$dir_a/backup.out" 2>&1 || { echo "A's backup of $set failed:"; cat "$dir_a/backup.out"; exit 1; }
done

# --- Machine B signs in and holds both as another device's.
machine b
cat >"$machine_dir/steps.txt" <<S
until [ "\$(sqlite3 "$db" "select count(*) from backup_sets where is_remote_mirror=1")" = 2 ]
S
first_sign_in "$machine_dir/steps.txt" b-sign-in
device_b="$(sql "select value from settings where key='device_id'")"

# --- A's window open, its synchronisation done; B takes Docs over meanwhile
# and backs it up; A deletes Docs with its data.
machine a
printf 'figures of B\n' >"$dir_a/source/report.txt"
b_take_over="env PROGRAMDATA='$scratch/b/programdata' XDG_DATA_HOME='$scratch/b/xdg' HOME='$scratch/b/home' '$app'"
{
  echo window
  echo "until [ \$(curl -sf -H \"apikey: $key\" \"$base/__admin/requests\" | grep -o '\"method\":\"GET\",\"path\":\"/functions/v1/backup-sets-sync\"' | wc -l) -ge $(( $(pulls) + 1 )) ]"
  echo settle
  echo "until $b_take_over sets take-over Docs --confirm >/dev/null 2>&1 && $b_take_over backup start Docs >/dev/null 2>&1"
  echo "click $nav_backup"
  echo settle
  echo "shot delete-taken-over-a-backup"
  echo "click $docs_delete"
  echo settle
  echo "shot delete-taken-over-a-dialog"
  echo "click $wipe_box"
  echo "click $confirm_name"
  echo "type Docs"
  echo settle
  echo "shot delete-taken-over-a-wipe"
  echo "click $wipe_confirm"
  # The deletion has ended: Docs is no longer this machine's here.
  echo "until ! sqlite3 \"$db\" \"select 1 from backup_sets where id='$docs' and is_remote_mirror=0\" | grep -q 1"
  echo settle
  echo "shot delete-taken-over-a-refused"
  echo "click $nav_settings"
  echo settle
  echo "click $log_out"
  echo "until ! sqlite3 \"$db\" \"select 1 from settings where key='access_token' and value<>''\" | grep -q 1"
} >"$dir_a/delete.txt"
run_window "$dir_a/delete.txt" a-delete
[[ "$(account_row "$docs" owning_device_id)" == "$device_b" ]] ||
  { echo "the account's row of Docs is gone or not B's after A's deletion: $(account_row "$docs" owning_device_id)"; exit 1; }
[[ "$(sqlite3 "$scratch/backend.db" "select deleted_at is null from backup_sets where id='$docs'")" == "1" ]] ||
  { echo "A's deletion deleted the account's row of Docs, which B runs"; exit 1; }
points="$(manifests "$dir_a/dest" "$docs")"
[[ "$points" == "2" ]] || { echo "Docs keeps $points restore points after A's deletion, not A's and B's 2"; exit 1; }
[[ "$(sql "select is_remote_mirror from backup_sets where id='$docs'")" == "1" ]] ||
  { echo "A holds Docs no more, or as its own, after its deletion was refused"; exit 1; }
grep -q "was not deleted: it was taken over by" "$dir_a/a-delete.err" ||
  { echo "A's window said nothing of why Docs was not deleted:"; tail -20 "$dir_a/a-delete.err"; exit 1; }

# --- A, signed out, deletes Mail; B takes Mail over; A signs in again.
run="$("$app" sets delete Mail 2>&1)" || { echo "A's sets delete Mail failed: $run"; exit 1; }
[[ "$run" == *"The account could not be told (not signed in)"* ]] || { echo "A's sets delete Mail said: $run"; exit 1; }
run="$(on_b sets take-over Mail --confirm 2>&1)" || { echo "B's take-over of Mail failed: $run"; exit 1; }
{
  echo window
  echo "until [ \$(curl -sf -H \"apikey: $key\" \"$base/__admin/requests\" | grep -o '\"/captcha/v1/issue\"' | wc -l) -ge $(cat "$scratch/issued") ]"
  sign_in_steps
  echo "until ! sqlite3 \"$db\" \"select 1 from settings where key='set_deleted_here:$mail'\" | grep -q 1"
  echo "until sqlite3 \"$db\" \"select 1 from backup_sets where id='$mail' and is_remote_mirror=1\" | grep -q 1"
  echo settle
  echo "click $nav_backup"
  echo settle
  echo "shot delete-taken-over-a-signed-in-again"
} >"$dir_a/again.txt"
echo $(( $(cat "$scratch/issued") + 1 )) >"$scratch/issued"
run_window "$dir_a/again.txt" a-again
[[ "$(sqlite3 "$scratch/backend.db" "select deleted_at is null from backup_sets where id='$mail'")" == "1" ]] ||
  { echo "A's deletion made while signed out deleted B's Mail at the account"; exit 1; }
[[ "$(sql "select is_remote_mirror from backup_sets where id='$mail'")" == "1" ]] ||
  { echo "A does not list Mail as B's set after its deletion was dropped"; exit 1; }
grep -q "the deletion of set $mail made here was dropped" "$dir_a/a-again.err" ||
  { echo "A's window said nothing of the deletion it dropped:"; tail -20 "$dir_a/a-again.err"; exit 1; }
run="$(on_b backup start Mail 2>&1)" || { echo "B's backup of Mail failed: $run"; exit 1; }
points="$(on_b restore list Mail --json | grep -o '"version_ts"' | wc -l)"
[[ "$points" == "2" ]] || { echo "B lists $points restore points of Mail, not A's and its own"; exit 1; }
echo "the machine that gave its sets up deleted nothing of the new owner's; screenshots in $shots"
