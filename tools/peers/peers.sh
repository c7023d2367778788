#!/usr/bin/env bash
# Starts or stops the local storage test peers by hand (the test suites start
# their own). Both listen on 127.0.0.1 only, on free ports, and keep their data
# and logs in the state folder given (default: a new scratch folder).
#
#   tools/peers/peers.sh start [state-dir]   prints the two base addresses
#   tools/peers/peers.sh stop  <state-dir>   stops both and removes the folder
#
# S3 peer: bucket "test-bucket", access key CORVANETESTACCESSKEY, secret
# "corvane/test/secret/key/0123456789abcdef". Azure peer: the emulator's
# development account devstoreaccount1 and its published key.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

wait_for() {  # file pattern -> first capture
  local file="$1" pattern="$2"
  for _ in $(seq 1 300); do
    if grep -qE "$pattern" "$file" 2>/dev/null; then
      sed -nE "s|.*$pattern.*|\1|p" "$file" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "peers: a peer did not start; see $file" >&2
  return 1
}

case "${1:-}" in
  start)
    [[ -d "$here/node_modules" ]] || { echo "peers: run scripts/install-deps.sh first" >&2; exit 1; }
    state="${2:-$(mktemp -d -t corvane-peers-XXXXXX)}"
    mkdir -p "$state"
    setsid node --openssl-legacy-provider "$here/s3-peer.js" --directory "$state/s3" >"$state/s3.out" 2>"$state/s3.log" &
    echo $! >"$state/s3.pid"
    setsid node "$here/node_modules/azurite/dist/src/blob/main.js" --blobHost 127.0.0.1 --blobPort 0 \
      --location "$state/azurite" --skipApiVersionCheck --loose --silent --disableTelemetry \
      --disableProductStyleUrl >"$state/azurite.out" 2>"$state/azurite.log" &
    echo $! >"$state/azurite.pid"
    s3port="$(wait_for "$state/s3.out" 'listening ([0-9]+)')"
    azport="$(wait_for "$state/azurite.out" 'listens on http://127\.0\.0\.1:([0-9]+)')"
    echo "state=$state"
    echo "s3=http://127.0.0.1:$s3port"
    echo "azure=http://127.0.0.1:$azport/devstoreaccount1"
    ;;
  stop)
    state="${2:?peers: stop needs the state folder}"
    for name in s3 azurite; do
      if [[ -f "$state/$name.pid" ]]; then
        pid="$(cat "$state/$name.pid")"
        # Each peer leads its own process group (setsid): end the group.
        kill -TERM -- "-$pid" 2>/dev/null || true
      fi
    done
    sleep 0.5
    rm -rf "$state"
    ;;
  *)
    sed -n '2,12p' "$0"
    exit 2
    ;;
esac
