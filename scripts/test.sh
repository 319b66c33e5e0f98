#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs the native unit tests and the Python test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

printf '\n==> native unit tests\n'
shopt -s nullglob
native=(build/*/native_*)
for t in "${native[@]}"; do
  [[ -x $t ]] || continue
  echo "$t"; "$t"
done

printf '\n==> pytest\n'
exec .venv/bin/python -m pytest "$@"
