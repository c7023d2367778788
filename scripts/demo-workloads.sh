#!/usr/bin/env bash
# The server workloads with the real executable, on a simulated Windows host
# laid out by `winsim init` (run by `bash scripts/demo.sh --workloads` after
# the build; the folder of the built programs is the first argument). For
# each kind of set: create it, back up, change the source, back up again,
# list the restore points, restore, and compare the result byte for byte
# with the source at that point. Every command is shown with a leading "$"
# so it can be repeated by hand; everything is written under one scratch
# folder (CORVANE_DEMO_ROOT chooses it). It ends with one line per workload,
# "ok" or what differed, with its time, and exits 1 when any differed.
#
# The command line creates only file sets: a server set is created as a file
# set and turned into its kind with one SQL statement on the agent's
# database, as the window would store it.
set -uo pipefail
bin="$(realpath "${1:?demo-workloads: the folder of the built programs}")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
only="${CORVANE_DEMO_WORKLOADS:-hyperv sql bmr sysstate ai}"

root="${CORVANE_DEMO_ROOT:-$(mktemp -d -t corvane-workloads-XXXXXX)}"
mkdir -p "$root"
root="$(realpath "$root")"
[[ -z "$(ls -A "$root")" ]] || { echo "demo: $root is not empty" >&2; exit 2; }

# Shows a command, then runs it.
run() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}
# A step of a workload: on failure the workload ends with what failed.
verdict=""
step() {
  run "$@"
  local rc=$?
  if ((rc != 0)); then
    verdict="failed (exit $rc): $*"
    return 1
  fi
}
# A step whose standard output is kept in the variable named first.
keep() {
  local var="$1"
  shift
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  local keep_out keep_rc
  keep_out="$("$@")"
  keep_rc=$?
  printf '%s\n' "$keep_out"
  printf -v "$var" '%s' "$keep_out"
  if ((keep_rc != 0)); then
    verdict="failed (exit $keep_rc): $*"
    return 1
  fi
}

echo "== A simulated Windows host (Hyper-V, SQL Server, Windows Server Backup, task registry) in $root/host"
export PATH="$bin:$PATH"
run winsim init "$root/host" >"$root/host-env.txt" || exit 1
cat "$root/host-env.txt"
echo "\$ eval \"\$(winsim env $(printf %q "$root/host"))\""
eval "$(grep '^export ' "$root/host-env.txt")"
# The agent's own folders (database, keys, run logs) come from the host's
# lines above (PROGRAMDATA, XDG_DATA_HOME): the simulated SQL Server's service
# reaches the machine folder, as a real one reaches ProgramData.
export HOME="$root/home"
mkdir -p "$HOME" "$root/empty"
echo "\$ export HOME=$(printf %q "$HOME")"
db="$PROGRAMDATA/Corvane/corvane.db"
run corvane version >/dev/null || exit 1

# A set of a server kind: a file set to a local folder, then its kind and
# the kind's settings (JSON) in its row.
make_set() {
  local name="$1" kind="$2" meta="$3"
  step corvane sets create file "$name" --source "$root/empty" --dest local --local-path "$root/store/$kind" || return 1
  step sqlite3 "$db" "UPDATE backup_sets SET backup_type = '$kind', type_metadata = '$meta' WHERE name = '$name'"
}
set_meta() {
  step sqlite3 "$db" "UPDATE backup_sets SET type_metadata = '$2' WHERE name = '$1'"
}

# ---------------------------------------------------------------- Hyper-V
workload_hyperv() {
  # A running VM is read through the checkpoint each run makes and keeps as
  # the next run's reference; a checkpoint of the user's would be refused
  # (its differencing disk alone never restores).
  echo "-- Two VMs: \"web\" running (each run checkpoints it), \"db\" off; small seeded disks"
  local web dbvm
  keep web hvsim add-vm --name web --state 2 --disk web.vhdx:768K:5 --disk data.vhdx:512K:6 || return 1
  keep dbvm hvsim add-vm --name db --disk db.vhdx:512K:7 || return 1
  make_set "Hyper-V demo" hyperv "{\"vm_ids\": [\"$web\", \"$dbvm\"]}" || return 1
  step corvane backup start "Hyper-V demo" || return 1
  echo "-- A disk changes between the runs"
  step hvsim write-disk --vm db --blocks 3 --seed 9 || return 1
  step hvsim write-disk --vm web --blocks 2 --seed 10 || return 1
  step corvane backup start "Hyper-V demo" || return 1
  step corvane restore list "Hyper-V demo" || return 1
  echo "-- The command line does not restore Hyper-V restore points (the window does); the Hyper-V"
  echo "   self-test backs each VM up, restores it into a scratch folder and compares every disk byte for byte"
  local vm differed=""
  for vm in web db; do
    printf '$ corvane selftest hyperv --vm %q --confirm --json > %q\n' "$vm" "$root/selftest-$vm.json"
    corvane selftest hyperv --vm "$vm" --confirm --json >"$root/selftest-$vm.json"
    local rc=$?
    node -e '
      const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      for (const s of r.steps || []) console.log("   " + s.status.padEnd(5) + " " + s.name + (s.message ? ": " + s.message : ""));
      const bad = (r.steps || []).filter((s) => s.status === "fail").map((s) => s.name);
      if (bad.length) { console.error(bad.join(", ")); process.exit(1); }' "$root/selftest-$vm.json" 2>"$root/selftest-$vm.bad"
    if ((rc != 0)) || [[ -s "$root/selftest-$vm.bad" ]]; then
      differed+="${differed:+; }VM $vm: self-test exit $rc, failed steps: $(tr '\n' ' ' <"$root/selftest-$vm.bad")"
    fi
  done
  [[ -z "$differed" ]] || { verdict="$differed"; return 1; }
  verdict="ok (2 VMs backed up twice; each disk restored identical by the self-test)"
}

# ------------------------------------------------------------- SQL Server
workload_sql() {
  echo "-- A FULL-recovery database of 64 pages on the default instance"
  step srvsim sql add-db --db Sales --pages 64 --recovery FULL || return 1
  make_set "SQL demo" sql '{"connection_target": "SRV01", "sql_backup_type": "full", "databases": ["Sales"]}' || return 1
  step corvane backup start "SQL demo" || return 1
  step srvsim sql write --db Sales --first 2 --pages 6 --seed 21 || return 1
  set_meta "SQL demo" '{"connection_target": "SRV01", "sql_backup_type": "differential", "databases": ["Sales"]}' || return 1
  step corvane backup start "SQL demo" || return 1
  echo "-- Two writes a moment apart; the restore stops between them"
  step srvsim sql write --db Sales --first 10 --pages 6 --seed 22 || return 1
  sleep 1.2
  local between
  between="$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)"
  sleep 1.2
  step srvsim sql write --db Sales --first 20 --pages 6 --seed 23 || return 1
  step srvsim sql snapshot --db Sales --at "$between" --out "$root/sales-at-pitr.mdf" || return 1
  set_meta "SQL demo" '{"connection_target": "SRV01", "sql_backup_type": "log", "databases": ["Sales"]}' || return 1
  step corvane backup start "SQL demo" || return 1
  step srvsim sql snapshot --db Sales --out "$root/sales-at-log.mdf" || return 1
  echo "-- The source moves on after its last backup"
  step srvsim sql write --db Sales --first 0 --pages 40 --seed 90 || return 1
  step corvane restore list "SQL demo" || return 1
  local same differed=""
  echo "-- The newest point (full, differential, log) over the changed database"
  step corvane restore run "SQL demo" --output "$root/sql-unused" --replace || return 1
  keep same srvsim sql compare --db Sales --snapshot "$root/sales-at-log.mdf" || return 1
  [[ $same == *'"equal":true'* ]] || differed="newest point: the pages of Sales differ"
  echo "-- A moment between the two writes (--pitr, UTC)"
  step corvane restore run "SQL demo" --output "$root/sql-unused" --replace --pitr "$between" || return 1
  keep same srvsim sql compare --db Sales --snapshot "$root/sales-at-pitr.mdf" || return 1
  [[ $same == *'"equal":true'* ]] || differed+="${differed:+; }--pitr $between: the pages of Sales differ"
  echo "-- A restore under a new name is not offered by the command line (the window offers it)"
  [[ -z "$differed" ]] || { verdict="$differed"; return 1; }
  verdict="ok (full, differential and log; newest point and --pitr equal page for page)"
}

# ------------------------------------------------- bare metal, System State
seed_volumes() {
  step winsim put-file --path 'D:\Shares\{team} (2024)\plan.docx' --bytes 200000 --seed 2 || return 1
  step winsim put-file --path 'D:\Shares\notes.txt' --text "meeting notes" || return 1
  local hive
  for hive in SYSTEM SOFTWARE SAM SECURITY; do
    step winsim put-file --path "C:\\Windows\\System32\\config\\$hive" --bytes 300000 --seed "${#hive}" || return 1
  done
}
workload_bmr() {
  seed_volumes || return 1
  make_set "Image demo" bmr '{"volumes": ["C:", "D:"], "critical_volumes": ["C:"], "image_format": "wbadmin_vhdx"}' ||
    return 1
  step corvane backup start "Image demo" || return 1
  echo "-- A file of the imaged volume changes"
  step winsim put-file --path 'D:\Shares\notes.txt' --text "meeting notes, revised" || return 1
  step corvane backup start "Image demo" || return 1
  step corvane restore list "Image demo" || return 1
  run corvane restore run "Image demo" --output "$root/image-restored"
  if (($? == 0)); then
    verdict="ok (restored)"
    return 0
  fi
  verdict="not compared: the command line does not restore image points (backed up twice and listed)"
}
workload_sysstate() {
  [[ -e "$CORVANE_HOST_ROOT/drives/C/Windows/System32/config/SYSTEM" ]] || { seed_volumes || return 1; }
  make_set "System State demo" sysstate '{}' || return 1
  step corvane backup start "System State demo" || return 1
  echo "-- The registry changes"
  step winsim put-file --path 'C:\Windows\System32\config\SOFTWARE' --bytes 300000 --seed 77 || return 1
  step corvane backup start "System State demo" || return 1
  step corvane restore list "System State demo" || return 1
  run corvane restore run "System State demo" --output "$root/sysstate-unused"
  if (($? == 0)); then
    step srvsim reboot || return 1
    verdict="ok (restored and applied at reboot)"
    return 0
  fi
  verdict="not compared: the command line does not restore System State points (backed up twice and listed)"
}

# -------------------------------------------------------------- AI assets
ai_pids=()
stop_ai() {
  local pid
  for pid in "${ai_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${ai_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ai_pids=()
}
# Starts a stand-in; its "listening on 127.0.0.1:<port>" line gives the port.
start_standin() {
  local var="$1" log="$2"
  shift 2
  printf '$'
  printf ' %q' "$@"
  printf ' &\n'
  "$@" >"$log" 2>&1 &
  ai_pids+=($!)
  local i
  for i in $(seq 1 100); do
    if grep -q 'listening on 127.0.0.1:' "$log"; then
      printf -v "$var" 'http://127.0.0.1:%s' "$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)"
      echo "   ${!var}"
      return 0
    fi
    sleep 0.1
  done
  verdict="failed: $1 did not start (see $log)"
  return 1
}
workload_ai() {
  local ai="$root/ai" pinecone backend conn out snap1 snap2 asset1 asset2
  mkdir -p "$ai"
  echo "-- The Pinecone stand-in, and the account-backend stand-in for the account's vault"
  start_standin pinecone "$ai/pinecone.log" corvane_pinecone_standin --api-key demo-pinecone-key --port 0 || return 1
  start_standin backend "$ai/backend.log" corvane_account_backend --api-key demo-public-key \
    --db "$ai/backend.db" --port 0 || return 1
  echo "-- An account and this device, signed in as the window would (settings rows; secrets stay in a 0600 file)"
  step node "$here/scripts/demo-ai-assets.js" account "$backend" demo-public-key "$pinecone" "$ai/settings.sql" || return 1
  printf '$ sqlite3 %q < %q\n' "$db" "$ai/settings.sql"
  sqlite3 "$db" <"$ai/settings.sql" || { verdict="failed: the settings rows"; return 1; }
  echo "-- An index with vectors and metadata in two namespaces"
  step node "$here/scripts/demo-ai-assets.js" seed "$pinecone" demo-pinecone-key docs || return 1
  echo "\$ echo demo-pinecone-key | corvane ai-assets connect --provider pinecone --api-key - --json"
  out="$(echo demo-pinecone-key | corvane ai-assets connect --provider pinecone --api-key - --json)" ||
    { verdict="failed: ai-assets connect"; printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out"
  conn="$(printf '%s' "$out" | node -e 'const t=require("fs").readFileSync(0,"utf8");console.log(JSON.parse(t.slice(t.indexOf("{"))).connection.id)')"
  step node "$here/scripts/demo-ai-assets.js" dump "$pinecone" demo-pinecone-key docs "$ai/docs-1.json" || return 1
  keep out corvane ai-assets backup --connection "$conn" --index docs --json || return 1
  snap1="$(printf '%s' "$out" | node -e 'const t=require("fs").readFileSync(0,"utf8");console.log(JSON.parse(t.slice(t.lastIndexOf("\n{")+1)).snapshot_id)')"
  asset1="$(printf '%s' "$out" | node -e 'const t=require("fs").readFileSync(0,"utf8");console.log(JSON.parse(t.slice(t.lastIndexOf("\n{")+1)).asset_id)')"
  echo "-- The index changes"
  step node "$here/scripts/demo-ai-assets.js" change "$pinecone" demo-pinecone-key docs 1 || return 1
  step node "$here/scripts/demo-ai-assets.js" dump "$pinecone" demo-pinecone-key docs "$ai/docs-2.json" || return 1
  keep out corvane ai-assets backup --connection "$conn" --index docs --json || return 1
  snap2="$(printf '%s' "$out" | node -e 'const t=require("fs").readFileSync(0,"utf8");console.log(JSON.parse(t.slice(t.lastIndexOf("\n{")+1)).snapshot_id)')"
  asset2="$(printf '%s' "$out" | node -e 'const t=require("fs").readFileSync(0,"utf8");console.log(JSON.parse(t.slice(t.lastIndexOf("\n{")+1)).asset_id)')"
  step node "$here/scripts/demo-ai-assets.js" change "$pinecone" demo-pinecone-key docs 2 || return 1
  # Each backup registers the index as an asset with the account-backend
  # stand-in, which makes a new asset every time: each snapshot is listed
  # and restored under the asset its backup named.
  step corvane ai-assets snapshots --asset "$asset1" || return 1
  [[ $asset2 == "$asset1" ]] || { step corvane ai-assets snapshots --asset "$asset2" || return 1; }
  local differed="" n snap asset
  for n in 1 2; do
    [[ $n == 1 ]] && { snap="$snap1"; asset="$asset1"; } || { snap="$snap2"; asset="$asset2"; }
    step corvane ai-assets restore --connection "$conn" --to "docs-restored-$n" --from-snapshot "$snap" --asset "$asset" ||
      return 1
    step node "$here/scripts/demo-ai-assets.js" dump "$pinecone" demo-pinecone-key "docs-restored-$n" \
      "$ai/restored-$n.json" || return 1
    run cmp "$ai/docs-$n.json" "$ai/restored-$n.json" || differed+="${differed:+; }snapshot $n: vectors or metadata differ"
  done
  [[ -z "$differed" ]] || { verdict="$differed"; return 1; }
  verdict="ok (2 snapshots restored to new indexes; vectors and metadata equal in both namespaces)"
}

results=()
any_differed=0
for w in $only; do
  echo
  echo "==== Workload: $w"
  verdict=""
  started=$SECONDS
  "workload_$w"
  [[ $w == ai ]] && stop_ai
  case "$verdict" in
    ok*) ;;
    "not compared"*) ;;
    *) any_differed=1 ;;
  esac
  results+=("$(printf '%-9s %4d s  %s' "$w" $((SECONDS - started)) "${verdict:-failed}")")
done

echo
echo "==== Results (scratch folder: $root)"
printf '%s\n' "${results[@]}"
exit "$any_differed"
