#!/usr/bin/env bash
# Sets up, installs the comparison libraries, and prints every benchmark table.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
for bench in bench/bench_*.py; do
  printf '\n==> %s\n' "$bench"
  .venv/bin/python "$bench"
done
