# Sourced by the daemon benchmarks: the real service against the simulated Mac, its battery held at
# the limit on mains, in a temporary BRX_ROOT that is removed at exit together with everything the
# benchmark started (stopped in the reverse order of their start, so the service goes before the
# simulated Mac it reads).
#
#   held_service_programs BUILD_DIR [OTHER_PROGRAM...]
#       sets simmac, simctl, daemon and client_program, and checks that they and the others exist;
#   held_service_machine
#       makes BRX_ROOT and starts the simulated Mac (stopped clock) at 80 % on a 96 W adapter;
#   started PID
#       stops PID at exit;
#   held_service_ready
#       waits until the started service holds the battery, lets the clock run, and sets client to
#       a program signed as the application (bench_service_client's --bundle).
# wait_for SECONDS COMMAND... polls COMMAND every 100 ms until it succeeds.

held_service_programs() {
  local build=$1
  shift
  simmac="$build/bin/brx-simmac"
  simctl="$build/bin/brx-simctl"
  daemon="$build/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon"
  client_program="$build/bench/daemon/bench_service_client"
  local program
  for program in "$simmac" "$simctl" "$daemon" "$client_program" "$@"; do
    [[ -x "$program" ]] || { echo "missing $program (build first)" >&2; exit 1; }
  done
}

held_service_pids=()
started() { held_service_pids+=("$1"); }
held_service_cleanup() {
  local i
  for ((i = ${#held_service_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${held_service_pids[i]}" 2>/dev/null && wait "${held_service_pids[i]}" 2>/dev/null || true
  done
  [[ -z "${BRX_ROOT:-}" ]] || rm -rf "$BRX_ROOT"
}

wait_for() { # seconds command...
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

held_service_machine() {
  export BRX_ROOT
  BRX_ROOT=$(mktemp -d)
  trap held_service_cleanup EXIT
  "$simmac" --profile apple-silicon --speed 0 >/dev/null &
  started $!
  wait_for 10 test -S "$BRX_ROOT/run/simmac.sock"
  "$simctl" charge 80 >/dev/null
  "$simctl" plug 96 >/dev/null
}

held_service_ready() {
  local log="$BRX_ROOT/service/Logs/Brenmoralix/daemon.log"
  wait_for 30 grep -q "BrenmoralixDaemon started" "$log"
  wait_for 60 sh -c "'$simctl' state | grep -q '\"chargeInhibited\": true'"
  "$simctl" speed 1 >/dev/null
  client=$("$client_program" --bundle "$BRX_ROOT/bundle")
  [[ -x "$client" ]] || { echo "no signed client: $client" >&2; exit 1; }
}
