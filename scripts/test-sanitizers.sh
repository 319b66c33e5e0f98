#!/usr/bin/env bash
# Builds the package once more with AddressSanitizer, UBSan and the C++ library's assertions (in
# build-asan/, beside the normal build), then runs the native unit tests and the hostile inputs
# (../shared/data/hostile-inputs, when present) through it. Any sanitizer report fails the run.
# Needs the set-up of scripts/setup.sh (the .venv and the Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${VEXO_ASAN_BUILD:-$ROOT/build-asan}
HOSTILE=${VEXO_HOSTILE_INPUTS:-$ROOT/../shared/data/hostile-inputs}
VPY="$ROOT/.venv/bin/python"
source scripts/lib.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
# The instrumented objects are the same in every checkout: share them (debug info names the
# directory they were first built in, which matters to no sanitizer report).
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

SAN='-fsanitize=address,undefined -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS'
step "sanitizer build ($BUILD)"
echo "compiling the C++ core, the readers' module and the native tests (about 190 sources) a second time,"
echo "with AddressSanitizer and UBSan, $CMAKE_BUILD_PARALLEL_LEVEL jobs: the first time about 15 minutes on one core,"
echo "8 on four; afterwards ccache and $BUILD make it a minute or less. It prints nothing of its own"
echo "but errors; a line below every ${HEARTBEAT_SECONDS} s says it is still at it."
# -O1 keeps the instrumented build quick to compile and its reports exact; line tables (-g1) are
# all a report's stack needs (functions, files and lines) and compile in half the time of -g.
# The core's release -O3 applies to Release builds only, so it does not override this.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$VPY" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1' -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O1 -g1' \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined >/dev/null
# Only what the runs below load: the core, the readers' module and the native tests.
targets=(vexo_core _readers_native)
for source in tests/native/*.cpp; do targets+=("native_$(basename "$source" .cpp)"); done
errors_only() { cmake --build "$BUILD" --target "${targets[@]}" 2>&1 | grep -E ' error|Error [0-9]' || true; }
with_heartbeat "compiling the sanitizer build" errors_only
cmake --build "$BUILD" --target "${targets[@]}" >/dev/null  # fails the script when the build failed

REPORTS="$BUILD/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
# Reports go to files: the readers' worker processes send their standard error to /dev/null.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"

step "native unit tests under the sanitizers"
echo "the same programs, side by side: one to two minutes"
# Side by side, one per core: each program is independent (its own temporary folder).
run_native() { if "$1" >"$1.log" 2>&1; then echo "$1"; else echo "FAILED: $1" >&2; cat "$1.log" >&2; return 255; fi; }
export -f run_native
find "$BUILD" -maxdepth 1 -name 'native_*' -type f -executable -print0 | sort -z |
  xargs -0 -P "$(nproc)" -I{} bash -c 'run_native "$1"' _ {}

if [[ -d $HOSTILE ]]; then
  step "hostile inputs under the sanitizers"
  echo "every file of $HOSTILE read through the instrumented readers: half a minute on eight cores, a few on one"
  SITE="$BUILD/site"
  rm -rf "$SITE" && mkdir -p "$SITE/vexo_retrieval"
  cp src/vexo_retrieval/*.py "$BUILD"/libvexo_core.so "$BUILD"/_readers_native.*.so "$SITE/vexo_retrieval/"
  # The interpreter is not instrumented, so the sanitizer runtimes are loaded ahead of it.
  PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  # A short deadline: the slow PDFs spend it inside the PDF library, not in our code. No memory
  # limit: the sanitizer's allocator reports an allocation refused at the limit instead of failing it.
  LD_PRELOAD="$PRELOAD" PYTHONPATH="$SITE" "$VPY" scripts/read_hostile_inputs.py "$HOSTILE" \
    --deadline "${VEXO_ASAN_DEADLINE:-5}" --threads "$(( $(nproc) > 2 ? $(nproc) : 2 ))" --no-memory-limit
fi

if compgen -G "$REPORTS/*" >/dev/null; then
  printf '\nsanitizer reports:\n' >&2
  cat "$REPORTS"/* >&2
  exit 1
fi
echo "no sanitizer report"
