# Sourced by the window's tests of several machines of one account: each
# machine is a user session of its own (machine <name> selects it: its
# machine folder, profile, database and a source and destination folder),
# signed in on its window through the sign-in page. Expects $app, $probe,
# $shots, $scratch, $key, $email, $password, $base (xvfb_standin.sh) and the
# places of xvfb_session_places.sh; sets $db and $machine_dir.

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
# The window plays <script file> and closes; fails the test when it does not end well.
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
# The first sign-in: the security check, the page, the background service's offer skipped.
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
# The security checks the sign-in pages asked for so far, which the next
# sign-in waits for.
echo 1 >"$scratch/issued"
account_row() {  # <set id> <key>
  sqlite3 "$scratch/backend.db" "select json_extract(row, '\$.$2') from backup_sets where id='$1'"
}
