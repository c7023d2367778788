#!/usr/bin/env bash
# A change of account on the real window pulls the new account's sets whole,
# against the account-backend stand-in. The second account (Bob's) already
# holds a set made on another of its machines. Ada signs in on the window
# (her first synchronisation reads the account table after Bob's set was
# made), logs out on the Settings page, and Bob signs in on the same
# window: Bob's set must reach this machine's database as another device's
# set and show on the Backup page. A synchronisation that went on from Ada's
# cursor would ask only for rows changed after her pull and never list it.
# Screenshots of Ada's signed-in window and of Bob's Backup page go to
# <shots>.
#   xvfb_account_switch_test.sh <app> <probe> <account backend> <shots>
set -u
app="$1" probe="$2" backend="$3" shots="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/xvfb_user_env.sh"
mkdir -p "$shots"
key="xvfb-public-key"

# Bob's account first (the stand-in's helper makes the account it is given),
# then Ada's, the one the helper leaves signed in to nothing.
email="bob@example.com"
password="bobs long password 42"
source "$here/xvfb_standin.sh"
bob_email="$email" bob_password="$password" bob_token="$token"
email="ada@example.com"
password="correct horse battery"
# Made without the security check the helper left on, then put back.
curl -sf -H "apikey: $key" -d '{"required":false}' "$base/__admin/captcha" >/dev/null
curl -sf -H "apikey: $key" -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/__admin/users" >/dev/null ||
  { echo "no account for Ada"; exit 1; }
ada_session="$(curl -sf -H "apikey: $key" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/auth/v1/token?grant_type=password")"
ada_token="$(printf '%s' "$ada_session" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
ada_user="$(printf '%s' "$ada_session" | sed -n 's/.*"user":{[^}]*"id":"\([^"]*\)".*/\1/p')"
curl -sf -X PATCH -H "apikey: $key" -H "Authorization: Bearer $ada_token" -H 'Content-Type: application/json' \
  -d '{"onboarded_at":"2026-01-01T00:00:00Z","storage_region":"ca"}' "$base/rest/v1/profiles?id=eq.$ada_user" \
  >/dev/null || { echo "Ada's account could not be onboarded"; exit 1; }
curl -sf -H "apikey: $key" -d '{"required":true,"mode":"auto"}' "$base/__admin/captcha" >/dev/null

# Bob's set, made on another of his machines (as that machine's window
# pushes it).
bob_set="0c1d2e3f-bob-photos"
curl -sf -H "apikey: $key" -H "Authorization: Bearer $bob_token" -H 'Content-Type: application/json' -d '{
  "id": "'"$bob_set"'", "name": "Photos from the studio", "backup_type": "file",
  "include_paths": ["/home/bob/Photos"], "exclude_patterns": [],
  "destinations": [{"destination_id": "local_pc", "local_path": "/srv/backup"}], "type_metadata": null,
  "schedule_type": "daily", "schedule_time": "02:00", "schedule_day_of_week": null, "schedule_day_of_month": null,
  "schedule_date": null, "enabled": true, "cdp_enabled": false, "vss_enabled": true, "email_notification": false,
  "email_only_on_failure": false, "paused_until": null,
  "owning_device_id": "7f3c2a10-5b6d-4e8f-9a01-23456789abcd"}' \
  "$base/functions/v1/backup-sets-sync" >/dev/null || { echo "Bob's set could not be made at the account"; exit 1; }

"$app" config set supabase_url "$base/functions/v1" >/dev/null &&
  "$app" config set supabase_anon_key "$key" >/dev/null &&
  "$app" config set website_url "$base" >/dev/null || { echo "config set failed"; exit 1; }
source "$here/xvfb_session_places.sh"

signed_in="sqlite3 '$db' \"select 1 from settings where key='device_id' and value<>''\" | grep -q 1"
captchas() { echo "[ \$(curl -sf -H 'apikey: $key' '$base/__admin/requests' | grep -o '\"/captcha/v1/issue\"' | wc -l) -ge $1 ]"; }
cat >"$scratch/script.txt" <<S
window
until $(captchas 1)
settle
click $email_field
type $email
click $password_field
type $password
key Return
until $signed_in
until sqlite3 '$db' "select 1 from settings where key='backup_sets_sync_cursor' and value<>''" | grep -q 1
settle
click $skip_service
settle
shot account-switch-1-ada-signed-in
click $nav_settings
settle
click $log_out
until ! $signed_in
until $(captchas 2)
settle
click $email_field
key a ctrl
type $bob_email
click $password_field
key a ctrl
type $bob_password
key Return
until $signed_in
until sqlite3 '$db' "select 1 from backup_sets where id='$bob_set'" | grep -q 1
settle
click $nav_backup
settle
shot account-switch-2-bob-backup-page
close
S
bash "$here/xvfb_run_window.sh" "$app" "$scratch" switch "$probe" --script "$scratch/script.txt" "$shots"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "the window's run ended with $rc (3: a step was not reached; Bob's set never listed here?); its error output:"
  tail -20 "$scratch/switch.err"
  sqlite3 "$db" "select id, name from backup_sets"
  exit 1
fi
mirror="$(sqlite3 "$db" "select is_remote_mirror from backup_sets where id='$bob_set'")"
[[ "$mirror" == 1 ]] || { echo "Bob's set is listed, but not as another device's (is_remote_mirror=$mirror)"; exit 1; }
echo "after Ada's sign-in, Log Out and Bob's sign-in, Bob's set made elsewhere is listed here; screenshots in $shots"
