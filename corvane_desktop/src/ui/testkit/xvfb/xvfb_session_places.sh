# Where the session test clicks, in the window's own coordinates: the window
# opens at 1120 x 720 in the top-left corner of the virtual screen, and these
# are the centres of what the screenshots of the session test show there.
email_field="560 262"         # sign-in page: Email
password_field="560 336"      # sign-in page: Password
skip_service="534 455"        # "Set up background service?": Skip for now
nav_settings="47 510"         # the rail: Settings
nav_backup="47 190"           # the rail: Backup
nav_restore="47 255"          # the rail: Restore
nav_dashboard="47 125"        # the rail: Dashboard
nav_schedule="47 315"         # the rail: Schedule
log_out="187 210"             # Settings page, Account card: Log Out
# The sign-in page's steps, from the email field up to the stored device
# (the script's $db, $email and $password).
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
