#!/usr/bin/env bash
# Sets up, then runs the main job: a search over the sample corpus through the retrieval pipeline.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
printf '\n==> search\n'
exec .venv/bin/python -m vexo_retrieval "$@"
