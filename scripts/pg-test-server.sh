#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests and benchmarks of kvr-appserver.
#
#   scripts/pg-test-server.sh start DIR [PORT]   starts a cluster in DIR (created, must be
#                                                empty or absent) on 127.0.0.1 and prints its
#                                                URI: postgresql://USER@127.0.0.1:PORT/postgres
#   scripts/pg-test-server.sh stop DIR           stops it (DIR is left for the caller)
#   scripts/pg-test-server.sh password-role DIR ROLE
#                                                creates the login role ROLE with the password
#                                                read from standard input (kept off every command
#                                                line) and makes its connections on 127.0.0.1
#                                                give it (scram-sha-256)
#
# As root the cluster runs as the user postgres (PostgreSQL refuses to run as root), which
# must be able to pass through the folders above DIR.
# Local connections are trusted, except those of the roles made with password-role: the
# cluster listens on loopback only and lives as long as the test. An initialised template is kept (KVR_PG_TEMPLATE, default under /tmp) so
# that each start only copies it. KVR_PG_FSYNC=on keeps fsync on (benchmarks);
# KVR_PG_MAX_CONNECTIONS sets max_connections (default 200).
# Exit status 3: PostgreSQL cannot be started here (not installed, no user to run it as).
set -euo pipefail

bin=${KVR_PG_BIN:-/usr/lib/postgresql/15/bin}
usage() {
  echo "usage: $0 start DIR [PORT] | stop DIR | password-role DIR ROLE < PASSWORD" >&2
  exit 2
}
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  usage
fi
if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "PostgreSQL 15 is not installed ($bin/initdb, $bin/pg_ctl missing)" >&2
  exit 3
fi

run_as=()
owner=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if ! id -u postgres >/dev/null 2>&1; then
    echo "running as root and there is no user postgres to run the cluster as" >&2
    exit 3
  fi
  run_as=(runuser -u postgres --)
  owner=postgres
fi
cd /  # the cluster's user may not be allowed into the caller's folder

# A port below the kernel's range of ephemeral ports, which the loopback connections of
# parallel tests take as their local ports (a port in use that way cannot be listened on).
free_port() {
  local p low=32768 high
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 11000 ] || low=60000
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

case "$cmd" in
  start)
    port=${3:-}
    template=${KVR_PG_TEMPLATE:-/tmp/kvr-pg-template-15-$owner}
    (
      flock 9
      if [ ! -f "$template/PG_VERSION" ]; then
        rm -rf "$template.new"
        mkdir -p "$template.new"
        [ ${#run_as[@]} -gt 0 ] && chown postgres "$template.new"
        "${run_as[@]}" "$bin/initdb" -D "$template.new" -A trust -U "$owner" -E UTF8 --no-locale >"$template.log" 2>&1 ||
          { cat "$template.log" >&2; exit 1; }
        mv "$template.new" "$template"
      fi
    ) 9>"$template.lock"
    mkdir -p "$dir"
    [ ${#run_as[@]} -gt 0 ] && chown postgres "$dir"
    chmod 700 "$dir"
    "${run_as[@]}" cp -a "$template" "$dir/data"
    # A free port can be taken before the server binds it: then another one, unless the
    # caller chose the port.
    for try in 1 2 3 4 5; do
      p=${port:-$(free_port)}
      opts="-c listen_addresses=127.0.0.1 -c port=$p -c unix_socket_directories=$dir"
      opts="$opts -c fsync=${KVR_PG_FSYNC:-off} -c max_connections=${KVR_PG_MAX_CONNECTIONS:-200} -c shared_buffers=32MB"
      opts="$opts -c log_min_messages=warning"
      if err=$("${run_as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$opts" start 2>&1 >/dev/null); then
        break
      fi
      if [ -n "$port" ] || [ "$try" -eq 5 ] || ! grep -q "could not bind" "$dir/server.log" 2>/dev/null; then
        echo "$err" >&2
        cat "$dir/server.log" >&2 || true
        exit 1
      fi
      "${run_as[@]}" rm -f "$dir/server.log"
    done
    port=$p
    echo "postgresql://$owner@127.0.0.1:$port/postgres"
    ;;
  stop)
    [ -d "$dir/data" ] && "${run_as[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
    ;;
  password-role)
    role=${3:-}
    IFS= read -r password || true
    # Both are spliced into SQL and pg_hba.conf: plain identifiers and passwords only.
    if ! [[ $role =~ ^[a-z_][a-z0-9_]{0,62}$ ]] || ! [[ $password =~ ^[A-Za-z0-9_]{8,}$ ]]; then
      echo "password-role wants a lower-case role name and a password of at least 8 letters, digits or _" >&2
      exit 2
    fi
    port=$("${run_as[@]}" sed -n 4p "$dir/data/postmaster.pid")
    # Through psql's standard input, as the cluster's owner over its socket.
    printf 'CREATE ROLE %s LOGIN PASSWORD %s;\n' "$role" "'$password'" |
      "${run_as[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U "$owner" -d postgres -f - >/dev/null
    # The first matching line wins: this one goes before the trust lines.
    hba=$dir/data/pg_hba.conf
    { printf 'host all %s 127.0.0.1/32 scram-sha-256\n' "$role"; "${run_as[@]}" cat "$hba"; } |
      "${run_as[@]}" tee "$hba.new" >/dev/null
    "${run_as[@]}" chmod 600 "$hba.new"
    "${run_as[@]}" mv "$hba.new" "$hba"
    "${run_as[@]}" "$bin/pg_ctl" -D "$dir/data" reload >/dev/null
    # The reload is only signalled: done once the role is asked for its password.
    for _ in $(seq 1 600); do
      if ! err=$(env -u PGPASSWORD LC_ALL=C PGPASSFILE="$dir/no-password-file" "$bin/psql" -X -w -h 127.0.0.1 -p "$port" -U "$role" -d postgres -c '' 2>&1); then
        case $err in *"no password supplied"*) exit 0 ;; esac
      fi
      sleep 0.05
    done
    echo "the password of $role is not asked for: ${err:-it connects without one}" >&2
    exit 1
    ;;
  *)
    usage
    ;;
esac
