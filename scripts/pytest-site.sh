#!/usr/bin/env bash
# Prints a folder holding only the pure-Python packages Debian's pytest needs,
# so the same pytest runs on an interpreter that has none of its own.
set -euo pipefail
dir="${1:?usage: pytest-site.sh DIR}"
mkdir -p "$dir"
src=/usr/lib/python3/dist-packages
for p in _pytest pytest pluggy iniconfig packaging py py.py attr attrs exceptiongroup tomli; do
  if [[ -e "$src/$p" && ! -e "$dir/$p" ]]; then ln -s "$src/$p" "$dir/$p"; fi
done
echo "$dir"
