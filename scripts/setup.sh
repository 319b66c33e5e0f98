#!/usr/bin/env bash
# Sets up a machine for VEXO: Debian packages, the .venv virtual environment, Python packages,
# and the C++ build of the package. Safe to re-run: it skips what is present and rebuilds only
# what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

source scripts/lib.sh
fail() { printf '\nsetup failed at: %s\n' "$CURRENT_STEP" >&2; }
trap fail ERR

CURRENT_STEP="Debian packages"
step "$CURRENT_STEP"
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/system-packages.txt
if ((${#missing[@]})); then
  echo "installing ${#missing[@]} packages (a few minutes on a fresh machine, most of it downloading): ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  # Wait for another apt run (a parallel set-up) instead of failing on its lock.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
else
  echo "all present"
fi

CURRENT_STEP="virtual environment .venv"
step "$CURRENT_STEP"
PYTHON=${PYTHON:-python3}
[[ -x .venv/bin/python ]] || "$PYTHON" -m venv .venv
VPY="$ROOT/.venv/bin/python"
echo "$("$VPY" --version) at .venv"

CURRENT_STEP="Python packages"
step "$CURRENT_STEP"
stamp=.venv/.requirements.sha
want=$(cat requirements.txt | sha256sum | cut -d' ' -f1)
if [[ ! -f $stamp || "$(cat $stamp)" != "$want" ]]; then
  echo "installing requirements.txt into .venv. On a fresh machine pip compiles the language-model"
  echo "runtime (llama-cpp-python) from source: about 10 minutes on one core, 3 on four, during which"
  echo "pip prints nothing of its own; a line below every ${HEARTBEAT_SECONDS} s says it is still at it."
  echo "With pip's wheel cache warm this takes under a minute."
  "$VPY" -m pip install -q --upgrade pip
  with_heartbeat "installing Python packages" "$VPY" -m pip install --progress-bar off -r requirements.txt
  echo "$want" > $stamp
else
  echo "up to date"
fi

CURRENT_STEP="C++ build of vexo_retrieval"
step "$CURRENT_STEP"
# Relative paths in ccache's keys let checkouts in other folders share compiled objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
echo "compiling the C++ core, its Python bindings and the native tests (about 200 sources) with"
echo "$CMAKE_BUILD_PARALLEL_LEVEL jobs: the first time about 7 minutes on one core, 2 on four; afterwards ccache"
echo "and build/ make it a minute or less, and only what changed is compiled again."
with_heartbeat "compiling the C++ build" "$VPY" -m pip install -q --no-build-isolation --no-deps .
"$VPY" -c "import vexo_retrieval; print('built vexo_retrieval', vexo_retrieval.__version__)"
