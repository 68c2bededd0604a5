# Sourced by the daemon benchmarks: the real service against the simulated Mac, its battery held at
# the limit on mains, in a temporary BRX_ROOT that is removed at exit together with everything the
# benchmark started (stopped in the reverse order of their start, so the service goes before the
# simulated Mac it reads).
#
#   held_service_programs BUILD_DIR [OTHER_PROGRAM...]
#       sets simmac, simctl, daemon and client_program, and checks that they and the others exist;
#   held_service_machine
#       makes BRX_ROOT and starts the simulated Mac (stopped clock) at 80 % on a 96 W adapter, whose
#       process is simmac_pid;
#   started PID
#       stops PID at exit;
#   held_service_ready
#       waits until the started service holds the battery, lets the clock run, and sets client to
#       a program signed as the application (bench_service_client's --bundle).
#   held_service_beside_floor BUILD_DIR
#       all of the above for the memory benchmarks: the service held with a bare QtCore event loop
#       (bench_bare_event_loop, the floor) started beside it; sets service_pid and bare_pid. With
#       BRX_BENCH_HEAP set, the heap census (libbrx_heap_census.so) is preloaded into the service.
#   private_dirty_kib PID; private_dirty_by_mapping PID
#       a process's private dirty memory in KiB, whole, and by mapping as "KiB name" lines (the
#       file's name without its folder, or [heap], [stack], [anon]);
#   heap_census
#       with BRX_BENCH_HEAP set, the census line for now ("live=… free=… top=…"); nothing otherwise.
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
  simmac_pid=$!
  started "$simmac_pid"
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

held_service_beside_floor() {
  local build=$1 bare census_library
  bare="$build/bench/daemon/bench_bare_event_loop"
  census_library="$build/bench/daemon/libbrx_heap_census.so"
  held_service_programs "$build" "$bare"
  held_service_machine
  local census_env=()
  if [[ -n "${BRX_BENCH_HEAP:-}" ]]; then
    [[ -f "$census_library" ]] || { echo "missing $census_library (build first)" >&2; exit 1; }
    census_env=(LD_PRELOAD="$census_library" BRX_HEAP_CENSUS="$BRX_ROOT/heap-census")
  fi
  env "${census_env[@]}" "$daemon" >/dev/null 2>&1 &
  service_pid=$!
  started "$service_pid"
  "$bare" &
  bare_pid=$!
  started "$bare_pid"
  held_service_ready
}

private_dirty_kib() { awk '/^Private_Dirty/ {print $2}' "/proc/$1/smaps_rollup"; }
private_dirty_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)} /^Private_Dirty/ {kib[name] += $2}
       END {for (n in kib) if (kib[n] > 0) print kib[n], n}' "/proc/$1/smaps" | sed 's|[^ ]*/||'
}
heap_census() {
  [[ -n "${BRX_BENCH_HEAP:-}" ]] || return 0
  local file="$BRX_ROOT/heap-census" taken
  taken=$(grep -c '^live=' "$file" 2>/dev/null || true)
  kill -USR2 "$service_pid"
  wait_for 10 sh -c "[ \$(grep -c '^live=' '$file' 2>/dev/null) -gt ${taken:-0} ]"
  grep '^live=' "$file" | tail -1 | cut -d' ' -f1-3
}
