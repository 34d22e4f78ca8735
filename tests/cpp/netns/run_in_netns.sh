#!/bin/sh
# Runs a test binary in a network and mount namespace of its own: loopback up,
# 203.0.113.10 added to it, and a hosts file bind-mounted over /etc/hosts
# that maps test names to loopback and to that address. Needs root.
set -eu
BIN="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the namespace test needs root (unshare -n -m)"
  exit 77
fi
HOSTS="$(mktemp)"
trap 'rm -f "$HOSTS"' EXIT
cat > "$HOSTS" <<HOSTS_EOF
127.0.0.1 loop.test
203.0.113.10 public.test
127.0.0.1 mixed.test
203.0.113.10 mixed.test
203.0.113.10 idp.test
HOSTS_EOF
chmod 644 "$HOSTS"
unshare -n -m sh -c "ip link set lo up && ip addr add 203.0.113.10/32 dev lo && mount --bind '$HOSTS' /etc/hosts && VANTIRO_NETNS=1 '$BIN'"
