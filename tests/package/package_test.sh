#!/usr/bin/env bash
# The Debian package end to end, without installing it on this machine:
# build it once from the build folder, lintian, its file list and modes, its
# control fields, the unit checked by systemd-analyze, then the unpacked
# engine started the way the unit starts it (its own user when this runs as
# root, a private state folder, umask 077, a NOTIFY_SOCKET read by a small
# listener), used over HTTP and stopped with SIGTERM; and a store of the older
# layout, beside the executable, found and used.
#   tests/package/package_test.sh <build folder>
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/apotrax-package-test.XXXXXX")
chmod 0755 "$work"
engine_pid=""
listener_pid=""
cleanup() {
  [ -n "$engine_pid" ] && kill -KILL "$engine_pid" 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# --- the package --------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
debs=("$work"/out/apotrax-pos_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAIL: no package was made" >&2; exit 1; }
echo "package: $(basename "$deb")"

echo "--- lintian"
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
  echo "ok: lintian reports no errors or warnings"
else
  fail "lintian"
fi
grep -v '^running with root privileges' "$work/lintian.log" || true

# Every path of the package with its mode, owner and link target.
dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\./, "", path); sub(/\/$/, "", path);
  line = $1 " " $2 " " path; if ($7 == "->") line = line " -> " $8; print line }' |
  grep -v ' /usr$\| /usr/[a-z]*$' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root /usr/lib/apotrax-pos/apotrax_controller.so
-rw-r--r-- root/root /usr/lib/apotrax-pos/package-managed
-rw-r--r-- root/root /usr/lib/systemd/system/apotrax-pos.service
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/app-icon.png
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/fontawesome.ttf
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/index.hashes.json
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/index.html
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/zarvik-mobile-first.css
-rw-r--r-- root/root /usr/share/apotrax-pos/ui/zarvik-shell.js
-rw-r--r-- root/root /usr/share/applications/apotrax-pos.desktop
-rw-r--r-- root/root /usr/share/doc/apotrax-pos/changelog.gz
-rw-r--r-- root/root /usr/share/doc/apotrax-pos/copyright
-rw-r--r-- root/root /usr/share/icons/hicolor/256x256/apps/apotrax-pos.png
-rw-r--r-- root/root /usr/share/man/man8/apotrax-pos.8.gz
-rwxr-xr-x root/root /usr/lib/apotrax-pos/apotrax-pos
drwxr-xr-x root/root /usr/lib/apotrax-pos
drwxr-xr-x root/root /usr/lib/systemd
drwxr-xr-x root/root /usr/lib/systemd/system
drwxr-xr-x root/root /usr/share/apotrax-pos
drwxr-xr-x root/root /usr/share/apotrax-pos/ui
drwxr-xr-x root/root /usr/share/applications
drwxr-xr-x root/root /usr/share/doc
drwxr-xr-x root/root /usr/share/doc/apotrax-pos
drwxr-xr-x root/root /usr/share/icons
drwxr-xr-x root/root /usr/share/man
drwxr-xr-x root/root /usr/share/icons/hicolor
drwxr-xr-x root/root /usr/share/icons/hicolor/256x256
drwxr-xr-x root/root /usr/share/icons/hicolor/256x256/apps
drwxr-xr-x root/root /usr/share/man/man8
lrwxrwxrwx root/root /usr/bin/apotrax-pos -> ../lib/apotrax-pos/apotrax-pos
LIST
sort -o "$work/expected" "$work/expected"
if diff -u "$work/expected" "$work/files"; then echo "ok: file list, modes and owners"; else fail "file list"; fi

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is an executable shell script" test -x "$work/control/$script"
  check "$script passes sh -n" sh -n "$work/control/$script"
done
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for lib in libsqlite3-0 libcurl4 libssl3 libcups2; do
  check "Depends names $lib with a version" grep -Eq "$lib \(>= [0-9.]+\)" <<<"$depends"
done
check "GTK is recommended, not required" bash -c '! grep -q gtk <<<"$1" && grep -q libgtk-3-0 <<<"$2"' _ "$depends" "$recommends"

# --- the unit -----------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/apotrax-pos.service"
# systemd-analyze resolves the unit's targets and program inside --root: the
# unpacked package beside this machine's own units.
mkdir -p "$work/verify/usr/lib/systemd/system" "$work/verify/etc"
cp -a "$root/." "$work/verify/"
cp -an /lib/systemd/system/. "$work/verify/usr/lib/systemd/system/" 2>/dev/null || true
if systemd-analyze verify --man=no --root="$work/verify" /usr/lib/systemd/system/apotrax-pos.service \
  >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ]; then
  echo "ok: systemd-analyze verify"
else
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify"
fi
# The threshold is on the 0-100 scale behind the printed 0.0-10.0 figure.
systemd-analyze security --offline=true --threshold=30 "$unit" >"$work/security.log" 2>&1 && security_ok=1 || security_ok=0
grep 'Overall exposure level' "$work/security.log" || true
check "exposure level at most 3.0" test "$security_ok" = 1
for line in Type=notify User=apotrax StateDirectory=apotrax-pos StateDirectoryMode=0700 Restart=on-failure; do
  check "unit has $line" grep -qx "$line" "$unit"
done

# --- the engine as the unit starts it ---------------------------------------------
exe="$root/usr/lib/apotrax-pos/apotrax-pos"
as_user=()
run_user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  # Not root: the unit's user does not exist on a build machine; nobody stands in.
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  run_user=nobody
fi
state="$work/state/apotrax-pos"
mkdir -p "$state"
chmod 0700 "$state"
[ "$run_user" = nobody ] && chown nobody:nogroup "$state"
find "$root" -printf '%p %m %s %T@\n' | sort >"$work/tree.before"

notify="$work/notify.sock"
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os
os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        data, _ = s.recvfrom(4096)
        out.write(data.decode() + "\n--\n")
' "$notify" "$work/notify.log" &
listener_pid=$!
for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done

wait_for() {  # wait_for file pattern seconds
  local i
  for i in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_engine() {  # start_engine log env...
  local log=$1
  shift
  (umask 077; exec env -i PATH=/usr/bin:/bin APOTRAX_PORT=0 "$@" "${as_user[@]}" "$exe" --headless) \
    >"$log.out" 2>"$log.err" &
  engine_pid=$!
}
port_of() { sed -n 's/^\[ZarvikCode\] Local engine listening at http:\/\/127.0.0.1:\([0-9]*\)\/$/\1/p' "$1.out"; }

start_engine "$work/service" STATE_DIRECTORY="$state" HOME="$state" NOTIFY_SOCKET="$notify" ZARVIK_HEADLESS=1
if wait_for "$work/notify.log" 'READY=1' 20; then echo "ok: READY=1 reached the notify socket"; else fail "no READY=1"; fi
check "the ready message names the main process" grep -q "MAINPID=$engine_pid" "$work/notify.log"
port=$(sed -n 's/^STATUS=Serving http:\/\/127.0.0.1:\([0-9]*\)\/$/\1/p' "$work/notify.log" | head -1)
check "the ready message names the port" test -n "$port"
port=${port:-0}
curl -s -o "$work/page.html" -w '%{http_code}' "http://127.0.0.1:$port/" >"$work/page.status" || true
check "the page is served from the package's share folder" \
  bash -c '[ "$(cat "$1")" = 200 ] && cmp -s "$2" "$3"' _ "$work/page.status" "$work/page.html" \
  "$root/usr/share/apotrax-pos/ui/index.html"
saved=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"tagline":"Open late"}' \
  "http://127.0.0.1:$port/api/settings" || true)
check "a change is saved" test "$saved" = '{"ok":true}'
restart=$(curl -s -X POST "http://127.0.0.1:$port/api/zarvik/restart-update" || true)
check "the restart route says updates come through the package manager" grep -q 'package manager' <<<"$restart"
check "the store is in the state folder, private" \
  bash -c '[ "$(stat -c %a "$1/data/apotrax_pos.sqlite3")" = 600 ] && [ "$(stat -c %U "$1/data/apotrax_pos.sqlite3")" = "$2" ]' \
  _ "$state" "$run_user"
stop_started=$(date +%s)
kill -TERM "$engine_pid"
status=0
wait "$engine_pid" || status=$?
engine_pid=""
check "SIGTERM ends the engine with status 0" test "$status" = 0
check "the stop took less than the unit's 30 s" test $(($(date +%s) - stop_started)) -lt 30
check "STOPPING=1 reached the notify socket" grep -q 'STOPPING=1' "$work/notify.log"
check "standard error is empty after a clean run" test ! -s "$work/service.err"
find "$root" -printf '%p %m %s %T@\n' | sort >"$work/tree.after"
check "nothing was written into the program's folders" cmp -s "$work/tree.before" "$work/tree.after"

# --- a store of the older layout beside the executable ---------------------------
# Program and data in one folder: the store the run above made, placed beside
# the unpacked executable; a user's run with an empty data folder uses it in place.
older="$root/usr/lib/apotrax-pos"
cp -a "$state/data" "$older/data"
[ "$run_user" = nobody ] && chown -R nobody:nogroup "$older/data" && chmod 0777 "$older"
mkdir -p "$work/home"
[ "$run_user" = nobody ] && chown nobody:nogroup "$work/home"
start_engine "$work/older" HOME="$work/home"
wait_for "$work/older.out" 'listening at' 20 || true
port=$(port_of "$work/older")
state_json=$(curl -s "http://127.0.0.1:${port:-0}/api/state" || true)
check "the older store is used in place" grep -q '"tagline":"Open late"' <<<"$state_json"
check "the engine says how to move it" grep -q -- "--move-data-from '$older/'" "$work/older.err"
kill -TERM "$engine_pid"
wait "$engine_pid" || true
engine_pid=""
check "no store was made in the user's data folder" test ! -e "$work/home/.local/share/apotrax-pos/data/apotrax_pos.sqlite3"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
