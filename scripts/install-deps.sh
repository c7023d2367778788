#!/usr/bin/env bash
# Installs every build and test dependency of Corvane. Idempotent: it asks apt
# only for the Debian packages that are missing, and npm only for the local
# test peers that are not installed yet. Run as root (CI and the dev machines are).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debs=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest
  libssl-dev nettle-dev libargon2-dev zlib1g-dev libdeflate-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev nlohmann-json3-dev libzip-dev zipcmp zipmerge ziptool
  libcpp-httplib-dev restic faketime
  qt6-base-dev qt6-webengine-dev
  xvfb xauth fonts-inter fonts-material-design-icons-iconfont
)
# Node.js and npm run the local S3 and Azure test peers; many machines ship
# them outside Debian's packages (where Debian's npm would conflict), so ask
# apt only when the commands are missing.
command -v node >/dev/null 2>&1 || debs+=(nodejs)
command -v npm >/dev/null 2>&1 || debs+=(npm)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all Debian packages present"
fi

# Local test peers (Azure Blob emulator, S3 server that verifies SigV4) live in
# tools/peers/node_modules so nothing is installed machine-wide. The lock
# file pins every package and its checksum, so packages already in npm's cache
# are taken from it without asking the registry again.
if [[ -f "$here/tools/peers/package.json" ]]; then
  if [[ ! -d "$here/tools/peers/node_modules" ]] || [[ "$here/tools/peers/package.json" -nt "$here/tools/peers/node_modules" ]]; then
    echo "install-deps: installing npm test peers"
    (cd "$here/tools/peers" && npm install --prefer-offline --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
