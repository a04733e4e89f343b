#!/usr/bin/env bash
# The demo set-up, run by ./run once the build is done:
#   - the demo folder (.demo/, or $KVR_DEMO_DIR) with the server's database (demo data
#     loaded by kvr-appserver --demo when empty) and the local database with FILIAL;
#   - kvr-appserver on a free loopback port, stopped when this script ends;
#   - the suite's settings: branch 0001, its name, processing date today, the server and
#     its demo user (demo/demo, which --demo creates), the local database, Locale=pt_BR;
#     readable by its owner only, since it holds the password;
#   - kvr-host with the screen open.
# Usage: scripts/demo.sh [--screenshot PATH]
#   --screenshot writes a PNG of the host's window once the screen is open and ends
#   (under xvfb-run when there is no display); exit status 2 when the screen did not open.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KVR_BUILD_DIR:-$root/build}"
demo="${KVR_DEMO_DIR:-$root/.demo}"
host="$build/bin/kvr-host"
server="$build/bin/kvr-appserver"

shot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --screenshot) [ $# -ge 2 ] || { echo "usage: $0 [--screenshot PATH]" >&2; exit 2; }
                  shot="$2"; shift 2 ;;
    --screenshot=*) shot="${1#--screenshot=}"; shift ;;
    *) echo "usage: $0 [--screenshot PATH]" >&2; exit 2 ;;
  esac
done
if [ -n "$shot" ]; then
  case "$shot" in /*) ;; *) shot="$PWD/$shot" ;; esac
elif [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "error: there is no display to open the screen on." >&2
  echo "Run ./run from a desktop session, or ./run --screenshot PATH for a picture of it." >&2
  exit 1
fi

for exe in "$host" "$server"; do
  [ -x "$exe" ] || { echo "error: $exe is not built" >&2; exit 1; }
done
mkdir -p "$demo"

server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The application server; --demo fills its database only when it is empty.
out="$demo/appserver.out"
: > "$out"
"$server" --listen 127.0.0.1:0 --database "sqlite:$demo/server.db" --demo \
  --log-file "$demo/appserver.log" > "$out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 300); do
  line="$(grep -m1 '^listening on ' "$out" || true)"
  if [ -n "$line" ]; then port="${line##*:}"; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "error: kvr-appserver did not start:" >&2
  cat "$out" >&2
  exit 1
fi
echo "kvr-appserver listening on 127.0.0.1:$port (log: $demo/appserver.log)"

settings="$demo/suite.ini"
today="$(date +%F)"
: > "$settings"
chmod 600 "$settings"
cat > "$settings" <<INI
; Demo settings of the suite, written by scripts/demo.sh.
[Filial]
Codigo=0001
Nome=Matriz São Paulo
[DataProc]
0001=$today
0002=$today
0003=$today
[Servidor]
Host=127.0.0.1
Port=$port
Usuario=demo
Senha=demo
[BancoLocal]
Url=sqlite:$demo/local.db
[Regional]
Locale=pt_BR
INI

if [ ! -f "$demo/local.db" ]; then
  QT_QPA_PLATFORM=offscreen "$host" --settings "$settings" --create-local-db
fi

args=(--settings "$settings")
if [ -n "$shot" ]; then
  args+=(--screenshot "$shot")
  runner=()
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if command -v xvfb-run >/dev/null 2>&1; then
      runner=(xvfb-run -a -s "-screen 0 1280x800x24")
    else
      export QT_QPA_PLATFORM=offscreen
    fi
  fi
  rc=0
  "${runner[@]}" "$host" "${args[@]}" || rc=$?
  case "$rc" in
    0) echo "screenshot written to $shot" ;;
    2) echo "screenshot written to $shot, but the screen did not open (see above)" >&2 ;;
    *) echo "error: kvr-host failed (exit $rc)" >&2 ;;
  esac
  exit "$rc"
else
  "$host" --open "${args[@]}"
fi
