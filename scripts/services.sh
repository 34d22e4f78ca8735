#!/usr/bin/env bash
# Starts and stops the servers the tests need, on loopback, with throw-away
# data directories under build/services. Nothing needs a server yet; areas that
# do (PostgreSQL, MariaDB, Redis, NATS) add their start and stop steps here.
set -euo pipefail
cmd="${1:-}"
case "$cmd" in
  start) ;;
  stop) ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
