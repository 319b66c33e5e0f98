#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs the native unit tests, the Python test suite, and the
# sanitizer build's runs (scripts/test-sanitizers.sh).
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
.venv/bin/python -m pytest "$@"

# The instrumented build and its runs, for a whole-suite run (no pytest arguments); set
# VEXO_SKIP_SANITIZERS=1 to leave it out.
if [[ $# -eq 0 && -z ${VEXO_SKIP_SANITIZERS:-} ]]; then
  bash scripts/test-sanitizers.sh
fi
