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

# Runs a command as the cluster's owner.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    local user=postgres
    getent passwd postgres >/dev/null || user=nobody
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_postgres() {
  stop_postgres
  local bin port
  bin="$(pg_bindir)"
  mkdir -p "$pg"
  if [[ $(id -u) -eq 0 ]]; then
    local user=postgres
    getent passwd postgres >/dev/null || user=nobody
    chown "$user" "$pg"
  fi
  as_owner "$bin/initdb" -D "$pg/data" -U postgres -A trust -E UTF8 --no-sync >"$pg/initdb.log" 2>&1 || {
    cat "$pg/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3; do
    port="$(free_port)"
    if as_owner "$bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 \
         -o "-h 127.0.0.1 -p $port -k $pg -F -c max_connections=200" start >/dev/null; then
      echo "postgres://postgres@127.0.0.1:$port/postgres" >"$root/postgres.url"
      echo "services: PostgreSQL on 127.0.0.1:$port"
      return
    fi
  done
  cat "$pg/server.log" >&2
  exit 1
}

stop_postgres() {
  if [[ -f "$pg/data/postmaster.pid" ]]; then
    as_owner "$(pg_bindir)/pg_ctl" -D "$pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$pg" "$root/postgres.url"
}

cmd="${1:-}"
case "$cmd" in
  start) start_postgres ;;
  stop) stop_postgres ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
