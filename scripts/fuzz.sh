#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time each.
set -euo pipefail
build="${1:?usage: fuzz.sh BUILD_DIR SECONDS}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
# The workbook target starts from small workbooks written by the fixture tools.
if [[ -x "$build/tests/fuzz/fuzz_workbook" && -x /usr/bin/python3 ]]; then
  books="$build/fuzz-seeds/fuzz_workbook"
  mkdir -p "$books" "$build/fuzz-corpus/fuzz_workbook"
  /usr/bin/python3 "$root/tests/fixtures/make_workbooks.py" "$books" "$root/tests/peers/sheetjs" >/dev/null 2>&1 || true
  cp -f "$books"/book.xls "$books"/book.xlsx "$books"/book.ods "$books"/book.xlsb "$build/fuzz-corpus/fuzz_workbook/" 2>/dev/null || true
  # The same packages with their members stored, not deflated: mutations
  # then reach the XML and the records themselves.
  /usr/bin/python3 - "$books" "$build/fuzz-corpus/fuzz_workbook" <<'PY' || true
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
for name in ("book.xlsx", "book.ods", "book.xlsb"):
    path = os.path.join(src, name)
    if not os.path.exists(path):
        continue
    with zipfile.ZipFile(path) as z, zipfile.ZipFile(os.path.join(dst, "stored-" + name), "w", zipfile.ZIP_STORED) as out:
        for item in z.infolist():
            out.writestr(item.filename, z.read(item.filename))
PY
fi
for f in "$build"/tests/fuzz/fuzz_*; do
  [[ -x "$f" ]] || continue
  name="$(basename "$f")"
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/seeds/$name"
  # A legacy workbook is a few sectors of 512 bytes at the least.
  max_len=4096
  [[ "$name" == fuzz_workbook ]] && max_len=16384
  echo "=== $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 "$corpus" \
    $( [[ -d "$seeds" ]] && echo "$seeds" ) 2>&1 | tail -n 15
done
