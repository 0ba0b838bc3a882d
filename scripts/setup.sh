#!/usr/bin/env bash
# Installs what the build, the tests and the front end need on Debian 12.
# Idempotent and quick when everything is present: apt-get update runs only
# when a package is missing, npm install only when package-lock.json changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libcups2-dev cups-daemon libgtk-3-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  wrk hyperfine
  chromium xvfb xauth libnotify-bin xdg-utils zbar-tools
  lintian systemd python3 ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end tools and the icon font come from npm; reinstall only when the
# lock file's content differs from the one the installed tree was made from
# (a fresh checkout has a new file date but the same content). A node_modules
# that is a link to another checkout's tree is used as it is, never rebuilt
# through the link.
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.apotrax-lock-sha256
if [ -L node_modules ]; then
  :
elif [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > "$stamp"
fi
