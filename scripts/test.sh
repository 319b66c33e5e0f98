#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs the native unit tests, the sanitizer build's runs
# (scripts/test-sanitizers.sh) and the Python test suite, whose summary closes the output. Each
# step says first what it runs and about how long it takes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh

shopt -s nullglob
native=()
for t in build/*/native_*; do [[ -x $t ]] && native+=("$t"); done
step "native unit tests"
echo "${#native[@]} programs testing the C++ core on its own, about 20 seconds in all"
for t in "${native[@]}"; do
  echo "$t"; "$t"
done

# The instrumented build and its runs, for a whole-suite run (no pytest arguments); set
# VEXO_SKIP_SANITIZERS=1 to leave it out.
if [[ $# -eq 0 && -z ${VEXO_SKIP_SANITIZERS:-} ]]; then
  bash scripts/test-sanitizers.sh
fi

step "pytest"
if [[ $# -eq 0 ]]; then
  echo "the whole Python suite (about 4,000 tests), about 10 minutes on two cores: a dot for each test passed"
fi
exec .venv/bin/python -m pytest "$@"
