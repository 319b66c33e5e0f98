#!/usr/bin/env bash
# Sets up, then the main job: ingests a folder (default: the repository's docs) into the data
# directory ($VEXO_DATA_DIR, else ~/.vexo: the one vexo-mcp serves) and runs a search and a
# question through the tool gateway's code.
#   bash scripts/run.sh [FOLDER] [QUERY ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
folder=${1:-docs}
shift || true
step "ingest $folder, search and ask"
exec .venv/bin/python -m vexo_retrieval --ingest "$folder" "$@"
