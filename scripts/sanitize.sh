#!/usr/bin/env bash
# The sanitizer runs (make sanitize):
# - BUILD-asan, everything built with AddressSanitizer and
#   UndefinedBehaviorSanitizer: the C++ tests, then the pytest suite and the
#   runtime stress script against the instrumented module under each
#   interpreter (the interpreters are not instrumented: the ASan runtime and
#   libstdc++ are preloaded, and leak detection is off because the
#   interpreter keeps memory to its exit on purpose);
# - BUILD-tsan, the C++ tests of the async layer, the runtime, the NATS bus, the
#   HTTP client and the SQL pool built with ThreadSanitizer.
# Exit status 1 when any of them failed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
JOBS="${JOBS:-$(nproc)}"
STRESS_SECONDS="${STRESS_SECONDS:-20}"
ASAN="$BUILD-asan"
TSAN="$BUILD-tsan"

cmake -S . -B "$ASAN" -G Ninja -DVANTIRO_SANITIZE=address,undefined -DVANTIRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$ASAN" -j "$JOBS"
cmake -S . -B "$TSAN" -G Ninja -DVANTIRO_SANITIZE=thread -DVANTIRO_BUILD_BENCH=OFF >/dev/null
cmake --build "$TSAN" -j "$JOBS" --target test_base_async test_core_runtime test_events_nats test_base_http test_base_sql

scripts/services.sh start
trap 'scripts/services.sh stop' EXIT
source scripts/service-env.sh

status=0
report() { echo "=== $1: $2"; }

echo "=== C++ tests under ASan/UBSan ($ASAN)"
if ctest --test-dir "$ASAN" --output-on-failure -j "$JOBS"; then report "C++ ASan/UBSan" ok; else
  report "C++ ASan/UBSan" FAILED; status=1; fi

echo "=== C++ async, runtime, NATS bus, HTTP client and SQL pool tests under TSan ($TSAN)"
for t in test_base_async test_core_runtime test_events_nats test_base_http test_base_sql; do
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" "$TSAN/tests/cpp/$t" --gtest_brief=1; then
    report "TSan $t" ok
  else
    report "TSan $t" FAILED; status=1
  fi
done

asan_rt="$(readlink -f "$(gcc -print-file-name=libasan.so)")"
stdcxx="$(readlink -f "$(gcc -print-file-name=libstdc++.so)")"
export LD_PRELOAD="$asan_rt $stdcxx"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The client tools that tests run against the servers (psql ...) are not
# instrumented and can deadlock in glibc's locale lock with the ASan runtime
# preloaded, so the Python tests that need a server are left to make test.
unset VANTIRO_TEST_PG_URL VANTIRO_REQUIRE_SERVICES

echo "=== pytest against the ASan/UBSan module"
if BUILD="$ASAN" scripts/pytest.sh; then report "pytest ASan/UBSan" ok; else
  report "pytest ASan/UBSan" FAILED; status=1; fi

while read -r py dir; do
  [[ -z "$py" ]] && continue
  echo "=== stress ($STRESS_SECONDS s) against the ASan/UBSan module under $py"
  if PYTHONPATH="$dir" PYTHONDONTWRITEBYTECODE=1 timeout $((STRESS_SECONDS * 4 + 120)) \
       "$py" tests/stress/runtime_stress.py "$STRESS_SECONDS"; then
    report "stress $py" ok
  else
    report "stress $py" FAILED; status=1
  fi
done < "$ASAN/python-interpreters.txt"
exit $status
