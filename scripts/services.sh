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
#
# NATS 2.9 with JetStream, two servers: one plaintext without credentials
# ($BUILD/services/nats.url), and one that requires TLS and a password
# ($BUILD/services/nats-tls.url), its certificate signed by a throw-away CA
# made with openssl ($BUILD/services/nats/ca.pem, which tests hand to the
# client as SSL_CERT_FILE). Stores, keys and logs live under
# $BUILD/services/nats; a fresh password is drawn on every start.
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

nats_dir="$root/nats"

# Waits until something listens on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

make_nats_certificates() {
  local d="$nats_dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vantiro test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1
  chmod 600 "$d"/*.key
}

# start_nats NAME EXTRA_CONFIG: a server with JetStream on a free port; prints the port.
start_nats() {
  local name="$1" extra="$2" port
  mkdir -p "$nats_dir/$name"
  for attempt in 1 2 3; do
    port="$(free_port)"
    cat >"$nats_dir/$name.conf" <<CONF
listen: 127.0.0.1:$port
server_name: vantiro-$name
pid_file: "$nats_dir/$name.pid"
jetstream { store_dir: "$nats_dir/$name" }
$extra
CONF
    nats-server -c "$nats_dir/$name.conf" >"$nats_dir/$name.log" 2>&1 &
    if wait_port "$port"; then echo "$port"; return; fi
    kill "$(cat "$nats_dir/$name.pid" 2>/dev/null)" 2>/dev/null || true
  done
  cat "$nats_dir/$name.log" >&2
  exit 1
}

start_nats_servers() {
  stop_nats_servers
  if ! command -v nats-server >/dev/null; then
    echo "services: nats-server not found (install nats-server)" >&2
    exit 1
  fi
  mkdir -p "$nats_dir"
  chmod 700 "$nats_dir"
  make_nats_certificates
  local port password
  port="$(start_nats plain "")"
  echo "nats://127.0.0.1:$port" >"$root/nats.url"
  echo "services: NATS (plaintext) on 127.0.0.1:$port"
  password="$(openssl rand -hex 16)"
  port="$(start_nats tls "tls { cert_file: \"$nats_dir/server.pem\", key_file: \"$nats_dir/server.key\" }
authorization { user: vantiro, password: \"$password\" }")"
  echo "tls://vantiro:$password@127.0.0.1:$port" >"$root/nats-tls.url"
  chmod 600 "$root/nats-tls.url"
  echo "services: NATS (TLS, password) on 127.0.0.1:$port"
}

stop_nats_servers() {
  local pid_file pid
  for pid_file in "$nats_dir"/*.pid; do
    [[ -f "$pid_file" ]] || continue
    pid="$(cat "$pid_file")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  rm -rf "$nats_dir" "$root/nats.url" "$root/nats-tls.url"
}

cmd="${1:-}"
case "$cmd" in
  start) start_postgres; start_nats_servers ;;
  stop) stop_nats_servers; stop_postgres ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
