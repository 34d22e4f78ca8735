#!/usr/bin/env bash
# Runs every test: the C++ tests through CTest, then pytest under each
# interpreter the module was built for. Services are started around them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"

scripts/services.sh start
trap 'scripts/services.sh stop' EXIT
source scripts/service-env.sh

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "${JOBS:-$(nproc)}" || status=1
BUILD="$BUILD" scripts/pytest.sh || status=1
exit $status
