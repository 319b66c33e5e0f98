#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs the native unit tests, the sanitizer build's runs
# (scripts/test-sanitizers.sh) and the Python test suite, whose summary closes the output.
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

# The instrumented build and its runs, for a whole-suite run (no pytest arguments); set
# VEXO_SKIP_SANITIZERS=1 to leave it out.
if [[ $# -eq 0 && -z ${VEXO_SKIP_SANITIZERS:-} ]]; then
  bash scripts/test-sanitizers.sh
fi

printf '\n==> pytest\n'
exec .venv/bin/python -m pytest "$@"
