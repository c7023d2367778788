#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs its main job with the
# real executable: a file backup of a real folder to a local destination,
# the listing of its restore points, a restore into a new folder, and a
# byte-for-byte comparison of the restored files with the source. Every
# command is shown with a leading "$" so it can be repeated by hand.
#
#   bash scripts/demo.sh [folder]        back up <folder> (default /usr/share/doc)
#   bash scripts/demo.sh --peers [folder]
#                                        the same backup to the local S3 server and
#                                        to Azurite on 127.0.0.1 (tools/peers)
#   bash scripts/demo.sh --bench [args]  the engine benchmark instead
#   bash scripts/demo.sh --workloads     the server workloads (Hyper-V, SQL Server,
#                                        bare-metal image, System State, AI assets)
#                                        on a simulated Windows host laid out by
#                                        `winsim init` (scripts/demo-workloads.sh);
#                                        CORVANE_DEMO_WORKLOADS="hyperv sql" picks some
#
# Everything the agent writes (its database, key files, run logs, the backup
# store and the restored files) goes under one scratch folder, named at the
# start; set CORVANE_DEMO_ROOT to choose it (and CORVANE_DEMO_BUILD for
# another build folder than build/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

mode=local
case "${1:-}" in
  --bench) mode=bench; shift ;;
  --peers) mode=peers; shift ;;
  --workloads) mode=workloads; shift ;;
  -h|--help) sed -n '2,22p' "$0" | cut -c3-; exit 0 ;;
esac

build="${CORVANE_DEMO_BUILD:-build}"
bash scripts/install-deps.sh
# The same compiler as scripts/test.sh, so the two can share a build folder.
export CC="${CC:-clang}" CXX="${CXX:-clang++}"
# A build folder already configured (by scripts/test.sh, say) keeps its build
# type, so nothing is rebuilt for another one.
build_type=()
[[ -f "$build/CMakeCache.txt" ]] || build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S . -B "$build" -G Ninja "${build_type[@]}" >/dev/null
if [[ $mode == bench ]]; then
  cmake --build "$build" -j "$(nproc)" --target corvane_bench
  exec "./$build/bin/corvane_bench" "$@"
fi
if [[ $mode == workloads ]]; then
  cmake --build "$build" -j "$(nproc)" --target corvane_desktop winsim hvsim srvsim tasksim \
    corvane_pinecone_standin corvane_account_backend
  exec bash scripts/demo-workloads.sh "$build/bin"
fi
cmake --build "$build" -j "$(nproc)" --target corvane_desktop
bin="$(realpath "$build/bin")"

source_dir="$(realpath "${1:-/usr/share/doc}")"
[[ -d $source_dir ]] || { echo "demo: $source_dir is not a folder" >&2; exit 1; }
root="${CORVANE_DEMO_ROOT:-$(mktemp -d -t corvane-demo-XXXXXX)}"
mkdir -p "$root"
root="$(realpath "$root")"

# Shows a command, then runs it.
run() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}

echo
echo "== The agent keeps its machine folder and user folder under $root"
export PROGRAMDATA="$root/machine" XDG_DATA_HOME="$root/user" PATH="$bin:$PATH"
echo "\$ export PROGRAMDATA=$(printf %q "$PROGRAMDATA") XDG_DATA_HOME=$(printf %q "$XDG_DATA_HOME") PATH=$(printf %q "$bin"):\$PATH"
run corvane version

# Every regular file of the source, copied with its bytes, is what a restore
# must give back: links are not followed by a backup, so they are left out.
expected="$root/expected"
mkdir -p "$expected"
(cd "$(dirname "$source_dir")" && find "$(basename "$source_dir")" -type f -print0 | tar --null -T - -cf -) |
  tar -xf - -C "$expected"

# Backs up the set, lists its restore points, restores the newest into a new
# folder and compares it with the source's files.
backup_and_restore() {
  local name="$1" restored="$2"
  echo
  echo "== Back up \"$name\""
  run corvane backup start "$name"
  echo
  echo "== Its restore points"
  run corvane restore list "$name"
  echo
  echo "== Restore the newest into a new folder"
  run corvane restore run "$name" --output "$restored"
  echo
  echo "== Compare every file byte for byte with the source"
  run diff -r "$expected/$(basename "$source_dir")" "$restored/$(basename "$source_dir")"
  echo "Identical: $(find "$restored" -type f | wc -l) files restored from \"$name\" match $source_dir."
}

if [[ $mode == local ]]; then
  echo
  echo "== A file backup set of $source_dir to a local folder"
  run corvane sets create file "Demo Docs" --source "$source_dir" --dest local --local-path "$root/store"
  backup_and_restore "Demo Docs" "$root/restored"
  echo
  run corvane schedule list
  echo
  echo "Done. Scratch folder: $root (remove it with: rm -rf $(printf %q "$root"))"
  exit 0
fi

# --peers: an S3-compatible server and Azurite, started on 127.0.0.1.
peers="$root/peers"
echo
echo "== Start the local S3 server and Azurite"
run bash tools/peers/peers.sh start "$peers" | tee "$root/peers.txt"
trap 'bash "$here/tools/peers/peers.sh" stop "$peers" >/dev/null 2>&1 || true' EXIT
s3_url="$(sed -n 's/^s3=//p' "$root/peers.txt")"
azure_url="$(sed -n 's/^azure=//p' "$root/peers.txt")"
# The peers' published test credentials (tools/peers/peers.sh).
export CORVANE_S3_SECRET_KEY="corvane/test/secret/key/0123456789abcdef"
export CORVANE_AZURE_KEY="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
echo "\$ export CORVANE_S3_SECRET_KEY=... CORVANE_AZURE_KEY=...   # the secrets stay off the command line"

echo
echo "== A file backup set of $source_dir to the S3 server"
run corvane sets create file "Docs on S3" --source "$source_dir" --dest s3-compat --s3-endpoint "$s3_url" \
  --s3-bucket test-bucket --s3-access-key CORVANETESTACCESSKEY
backup_and_restore "Docs on S3" "$root/restored-s3"

echo
echo "== A container on Azurite, then a file backup set of $source_dir to it"
# A container made with the emulator's key (Shared Key signature over the
# request, as any Blob client signs it).
cat >"$root/create-container.js" <<'JS'
const [base, container] = process.argv.slice(2);
const key = process.env.CORVANE_AZURE_KEY;
const crypto = require("crypto"), http = require("http");
const url = new URL(base + "/" + container + "?restype=container");
const account = url.pathname.split("/")[1], date = new Date().toUTCString(), version = "2021-04-10";
const toSign = ["PUT", "", "", "", "", "", "", "", "", "", "", "", "x-ms-date:" + date, "x-ms-version:" + version,
                "/" + account + url.pathname, "restype:container"].join("\n");
const signature = crypto.createHmac("sha256", Buffer.from(key, "base64")).update(toSign).digest("base64");
http.request(url, {method: "PUT", headers: {"x-ms-date": date, "x-ms-version": version, "Content-Length": 0,
  Authorization: "SharedKey " + account + ":" + signature}}, (r) => {
  console.log("container " + container + ": HTTP " + r.statusCode);
  process.exit(r.statusCode === 201 || r.statusCode === 409 ? 0 : 1);
}).end();
JS
run node "$root/create-container.js" "$azure_url" corvane-demo
run corvane sets create file "Docs on Azurite" --source "$source_dir" --dest azure-blob \
  --azure-account devstoreaccount1 --azure-container corvane-demo --azure-endpoint "$azure_url"
backup_and_restore "Docs on Azurite" "$root/restored-azure"

echo
echo "== Stop the peers"
run bash tools/peers/peers.sh stop "$peers"
trap - EXIT
echo "Done. Scratch folder: $root (remove it with: rm -rf $(printf %q "$root"))"
