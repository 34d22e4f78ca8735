#!/usr/bin/env bash
# Starts and stops the servers the tests need, on loopback, with throw-away
# data directories under $BUILD/services (BUILD defaults to build).
#
# PostgreSQL 15: a fresh cluster on a free port of 127.0.0.1 (so worktrees and
# CI jobs side by side do not clash), trust authentication for loopback only,
# fsync off, TLS on. The server refuses to run as root, so under root it runs
# as the unprivileged `postgres` user (or `nobody`). The connection URL is
# written to $BUILD/services/postgres.url, which scripts/service-env.sh exports
# to the tests as VANTIRO_TEST_PG_URL. A second role, `vantiro_tls`, with a
# password drawn at every start, is let in only over TLS (a `hostssl` line, and
# a `reject` for it on plain connections): postgres-tls.url.
#
# MariaDB 10.11: a throw-away data directory, a free port of 127.0.0.1, TLS on.
# Two users with fresh passwords: `vantiro` is created REQUIRE SSL
# (mariadb.url), `vantiro_plain` may connect without TLS (mariadb-plain.url).
#
# PostgreSQL and MariaDB present server certificates signed by one throw-away
# CA made with openssl at start ($BUILD/services/tls/ca.pem).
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

tls_dir="$root/tls"

# A throw-away CA named $2 and one server certificate for 127.0.0.1 /
# localhost, made in folder $1.
make_certificates() {
  local d="$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1
  chmod 600 "$d"/*.key
}

# The database servers' CA and certificate, readable by their own users.
make_server_certificates() {
  rm -rf "$tls_dir"
  mkdir -p "$tls_dir"
  chmod 755 "$tls_dir"
  make_certificates "$tls_dir" "vantiro test database CA"
  chmod 644 "$tls_dir/ca.pem" "$tls_dir/server.pem"
}

# Copies the server key and certificate into $1 for the server's user $2
# (servers refuse a key that others can read).
install_server_certificate() {
  cp "$tls_dir/server.pem" "$tls_dir/server.key" "$tls_dir/ca.pem" "$1/"
  if [[ $(id -u) -eq 0 ]]; then chown "$2" "$1/server.pem" "$1/server.key" "$1/ca.pem"; fi
  chmod 600 "$1/server.key"
}

start_postgres() {
  stop_postgres
  local bin port password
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
  install_server_certificate "$dir/data" "$(owner)"
  # First match wins: the TLS-only role is refused on plain connections.
  cat >"$dir/data/pg_hba.conf" <<HBA
local   all  all                       trust
hostssl all  vantiro_tls 127.0.0.1/32  scram-sha-256
host    all  vantiro_tls 127.0.0.1/32  reject
host    all  vantiro_tls ::1/128       reject
host    all  all         127.0.0.1/32  trust
host    all  all         ::1/128       trust
HBA
  [[ $(id -u) -eq 0 ]] && chown "$(owner)" "$dir/data/pg_hba.conf"
  for attempt in 1 2 3; do
    port="$(free_port)"
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
         -o "-h 127.0.0.1 -p $port -k $dir -F -c max_connections=200 -c ssl=on -c ssl_cert_file=server.pem -c ssl_key_file=server.key" \
         start >/dev/null; then
      echo "postgres://postgres@127.0.0.1:$port/postgres" >"$root/postgres.url"
      password="$(openssl rand -hex 16)"
      as_owner "$bin/psql" -q -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE vantiro_tls LOGIN PASSWORD '$password'" >/dev/null
      echo "postgres://vantiro_tls:$password@127.0.0.1:$port/postgres" >"$root/postgres-tls.url"
      chmod 600 "$root/postgres-tls.url"
      echo "services: PostgreSQL (TLS on) on 127.0.0.1:$port"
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
  rm -rf "$pg" "$dir" "$root/postgres.url" "$root/postgres-tls.url" "$root/postgres.dir"
}

maria="$root/mariadb"

maria_owner() {
  if getent passwd mysql >/dev/null; then echo mysql; else owner; fi
}

# The folder of the MariaDB data, kept in $BUILD/services/mariadb.dir when it
# had to move under /tmp (see cluster_dir).
maria_dir() {
  if [[ -f "$root/mariadb.dir" ]]; then cat "$root/mariadb.dir"; else echo "$maria"; fi
}

start_mariadb() {
  stop_mariadb
  if ! command -v mariadbd >/dev/null && [[ ! -x /usr/sbin/mariadbd ]]; then
    echo "services: mariadbd not found (install mariadb-server)" >&2
    exit 1
  fi
  local daemon port password plain_password user dir="$maria"
  daemon="$(command -v mariadbd || echo /usr/sbin/mariadbd)"
  user="$(maria_owner)"
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown "$user" "$dir"
    if ! runuser -u "$user" -- test -w "$dir"; then
      dir="$(mktemp -d /tmp/vantiro-mariadb-XXXXXX)"
      chown "$user" "$dir"
      echo "$dir" >"$root/mariadb.dir"
    fi
  fi
  local as_user=()
  [[ $(id -u) -eq 0 ]] && as_user=(--user="$user")
  mariadb-install-db --no-defaults "${as_user[@]}" --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
  install_server_certificate "$dir" "$user"
  for attempt in 1 2 3; do
    port="$(free_port)"
    "$daemon" --no-defaults "${as_user[@]}" --datadir="$dir/data" --socket="$dir/mysqld.sock" \
      --pid-file="$dir/mysqld.pid" --log-error="$dir/server.log" --bind-address=127.0.0.1 --port="$port" \
      --skip-name-resolve --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M \
      --max-connections=300 --ssl-ca="$dir/ca.pem" --ssl-cert="$dir/server.pem" --ssl-key="$dir/server.key" \
      >/dev/null 2>&1 &
    for _ in $(seq 1 600); do [[ -S "$dir/mysqld.sock" ]] && break; sleep 0.05; done
    if [[ -S "$dir/mysqld.sock" ]] && wait_port "$port"; then
      password="$(openssl rand -hex 16)"
      plain_password="$(openssl rand -hex 16)"
      mariadb --no-defaults -uroot --socket="$dir/mysqld.sock" <<SQL
CREATE DATABASE vantiro_test;
CREATE USER 'vantiro'@'127.0.0.1' IDENTIFIED BY '$password' REQUIRE SSL;
GRANT ALL ON *.* TO 'vantiro'@'127.0.0.1';
CREATE USER 'vantiro_plain'@'127.0.0.1' IDENTIFIED BY '$plain_password';
GRANT ALL ON vantiro_test.* TO 'vantiro_plain'@'127.0.0.1';
SQL
      echo "mysql://vantiro:$password@127.0.0.1:$port/vantiro_test" >"$root/mariadb.url"
      echo "mysql://vantiro_plain:$plain_password@127.0.0.1:$port/vantiro_test" >"$root/mariadb-plain.url"
      chmod 600 "$root/mariadb.url" "$root/mariadb-plain.url"
      echo "services: MariaDB (TLS on) on 127.0.0.1:$port"
      return
    fi
    kill "$(cat "$dir/mysqld.pid" 2>/dev/null)" 2>/dev/null || true
  done
  cat "$dir/server.log" >&2
  exit 1
}

stop_mariadb() {
  local dir pid
  dir="$(maria_dir)"
  if [[ -f "$dir/mysqld.pid" ]]; then
    pid="$(cat "$dir/mysqld.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$maria" "$dir" "$root/mariadb.url" "$root/mariadb-plain.url" "$root/mariadb.dir"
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
  make_certificates "$nats_dir" "vantiro test CA"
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
  start) make_server_certificates; start_postgres; start_mariadb; start_nats_servers ;;
  stop) stop_nats_servers; stop_mariadb; stop_postgres; rm -rf "$tls_dir" ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
