#!/usr/bin/env bash
# Runs every test: the C++ tests through CTest, then pytest under each
# interpreter the module was built for. Services are started around them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"

scripts/services.sh start
trap 'scripts/services.sh stop' EXIT
# Tests that need a server read its URL here; under this script they must run
# (a missing server fails them instead of skipping them).
VANTIRO_TEST_PG_URL="$(cat "$BUILD/services/postgres.url")"
export VANTIRO_TEST_PG_URL
VANTIRO_TEST_NATS_URL="$(cat "$BUILD/services/nats.url")"
VANTIRO_TEST_NATS_TLS_URL="$(cat "$BUILD/services/nats-tls.url")"
VANTIRO_TEST_NATS_CA="$(cd "$BUILD/services/nats" && pwd)/ca.pem"
export VANTIRO_TEST_NATS_URL VANTIRO_TEST_NATS_TLS_URL VANTIRO_TEST_NATS_CA
export VANTIRO_REQUIRE_SERVICES=1

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "${JOBS:-$(nproc)}" || status=1
BUILD="$BUILD" scripts/pytest.sh || status=1
exit $status
