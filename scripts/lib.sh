# Shared by the scripts: announcing a step, and a heartbeat for the long silent ones. Sourced, not run.

step() { printf '\n==> %s\n' "$*"; }

# Runs the command after the first argument and prints a line every 30 seconds while it works,
# so a long compile that prints nothing of its own never looks hung. Its exit status is the
# command's.
HEARTBEAT_SECONDS=30
with_heartbeat() {
  local what=$1 start=$SECONDS next=$HEARTBEAT_SECONDS pid
  shift
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if ((SECONDS - start >= next)); then
      printf '    ... still %s (%d min %02d s so far)\n' "$what" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60))
      next=$((next + HEARTBEAT_SECONDS))
    fi
  done
  wait "$pid"
}
