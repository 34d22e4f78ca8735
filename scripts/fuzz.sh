#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time each.
set -euo pipefail
build="${1:?usage: fuzz.sh BUILD_DIR SECONDS}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
for f in "$build"/tests/fuzz/fuzz_*; do
  [[ -x "$f" ]] || continue
  name="$(basename "$f")"
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/seeds/$name"
  echo "=== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" \
    $( [[ -d "$seeds" ]] && echo "$seeds" ) 2>&1 | tail -n 15
done
