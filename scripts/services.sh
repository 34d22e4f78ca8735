#!/usr/bin/env bash
# Starts and stops the servers the tests need, on loopback, with throw-away
# data directories under $BUILD/services (BUILD defaults to build).
#
# PostgreSQL 15: a fresh cluster on a free port of 127.0.0.1 (so worktrees and
# CI jobs side by side do not clash), trust authentication for loopback only,
# fsync off. The server refuses to run as root, so under root it runs as the
# unprivileged `postgres` user (or `nobody`). The connection URL is written to
# $BUILD/services/postgres.url, which scripts/test.sh exports to the tests as
# VANTIRO_TEST_PG_URL.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
root="$(mkdir -p "$BUILD/services" && cd "$BUILD/services" && pwd)"
pg="$root/postgres"

pg_bindir() {
  local d
  d="$(pg_config --bindir 2>/dev/null || true)"
  if [[ -n "$d" && -x "$d/initdb" ]]; then echo "$d"; return; fi
  for d in /usr/lib/postgresql/*/bin; do
    if [[ -x "$d/initdb" ]]; then echo "$d"; return; fi
  done
  echo "services: initdb not found (install postgresql)" >&2
  exit 1
}

# The unprivileged user that owns the cluster when we run as root.
owner() {
  if getent passwd postgres >/dev/null; then echo postgres; else echo nobody; fi
}

# Runs a command as the cluster's owner.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$(owner)" -- "$@"
  else
    "$@"
  fi
}

# The folder of the cluster: $BUILD/services/postgres, or, when the owner
# cannot reach it (a checkout under a private home folder), a private folder
# under /tmp; its path is kept in $BUILD/services/postgres.dir.
cluster_dir() {
  if [[ -f "$root/postgres.dir" ]]; then cat "$root/postgres.dir"; else echo "$pg"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_postgres() {
  stop_postgres
  local bin port
  bin="$(pg_bindir)"
  local dir="$pg"
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown "$(owner)" "$dir"
    if ! as_owner test -w "$dir"; then
      dir="$(mktemp -d /tmp/vantiro-postgres-XXXXXX)"
      chown "$(owner)" "$dir"
      echo "$dir" >"$root/postgres.dir"
    fi
  fi
  as_owner "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || {
    cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3; do
    port="$(free_port)"
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-h 127.0.0.1 -p $port -k $dir -F -c max_connections=200" start >/dev/null; then
      echo "postgres://postgres@127.0.0.1:$port/postgres" >"$root/postgres.url"
      echo "services: PostgreSQL on 127.0.0.1:$port"
      return
    fi
  done
  cat "$dir/server.log" >&2
  exit 1
}

stop_postgres() {
  local dir
  dir="$(cluster_dir)"
  if [[ -f "$dir/data/postmaster.pid" ]]; then
    as_owner "$(pg_bindir)/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pg" "$dir" "$root/postgres.url" "$root/postgres.dir"
}

cmd="${1:-}"
case "$cmd" in
  start) start_postgres ;;
  stop) stop_postgres ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
