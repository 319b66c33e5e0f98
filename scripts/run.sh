#!/usr/bin/env bash
# Sets up, then the main job: ingests a folder (default: the repository's docs) into the data
# directory ($VEXO_DATA_DIR, else ~/.vexo: the one vexo-mcp serves) and runs a search and a
# question through the tool gateway's code.
#   bash scripts/run.sh [FOLDER] [QUERY ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
folder=${1:-docs}
shift || true
printf '\n==> ingest %s, search and ask\n' "$folder"
exec .venv/bin/python -m vexo_retrieval --ingest "$folder" "$@"
