#!/usr/bin/env bash
# Runs the pytest suite under each interpreter the module was built for in
# BUILD (see BUILD/python-interpreters.txt). Extra arguments go to pytest.
# Exit status 1 when any run failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"

site312="$(scripts/pytest-site.sh "$BUILD/pytest-site")"
status=0
while read -r py dir; do
  [[ -z "$py" ]] && continue
  ver="$("$py" -c 'import sys;print("%d.%d"%sys.version_info[:2])')"
  echo "=== pytest under Python $ver ($py)"
  pp="$dir"
  if [[ "$py" != /usr/bin/* ]]; then pp="$dir:$site312"; fi
  rc=0
  PYTHONPATH="$pp" PYTHONDONTWRITEBYTECODE=1 "$py" -m pytest -q -p no:cacheprovider \
    -W ignore::DeprecationWarning "$@" tests/python || rc=$?
  if [[ $rc -ne 0 ]]; then status=1; fi
done < "$BUILD/python-interpreters.txt"
exit $status
