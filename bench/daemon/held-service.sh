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
#   memory_by_mapping PID OTHER_PID OTHER_NAME
#       where a process's private dirty memory goes beside another's, by mapping: the largest
#       twelve, and the main thread's stack wherever it ranks;
#   heap_census
#       with BRX_BENCH_HEAP set, the census line for now ("live=… free=… top=…"); nothing otherwise.
#   idle_window PID SECONDS
#       the wakeups of a process's threads over SECONDS: "total per-second threads-at-the-end
#       threads-started" (with BRX_BENCH_PER_THREAD set, each thread's on standard error);
#   now_ms
#       the wall clock in milliseconds.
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
memory_by_mapping() { # pid other-pid other-name
  awk -v other="$3" 'NR == FNR {theirs[$2] = $1; next} {printf "    %5d KiB %s (%s %d)\n", $1, $2, other, theirs[$2]}' \
    <(private_dirty_by_mapping "$2") <(private_dirty_by_mapping "$1") |
    sort -rn | awk 'NR <= 12 || / \[stack\] /'
}
heap_census() {
  [[ -n "${BRX_BENCH_HEAP:-}" ]] || return 0
  local file="$BRX_ROOT/heap-census" taken
  taken=$(grep -c '^live=' "$file" 2>/dev/null || true)
  kill -USR2 "$service_pid"
  wait_for 10 sh -c "[ \$(grep -c '^live=' '$file' 2>/dev/null) -gt ${taken:-0} ]"
  grep '^live=' "$file" | tail -1 | cut -d' ' -f1-3
}

# One sample of a process's threads: a "tid name voluntary-context-switches" line each, then "--".
sample_threads() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^Name:/ {name = $2} /^Pid:/ {tid = $2} /^voluntary_ctxt_switches/ {print tid, name, $2}'
  echo "--"
}
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# Each voluntary context switch is a sleep that ended. The threads are sampled every 100 ms, so that
# a thread that starts and ends inside the window is counted too: a thread present at the start
# counts from its count then; one started later counts from zero, up to the last count seen of it.
idle_window() { # pid seconds
  local pid=$1 duration=$2
  local end=$(($(now_ms) + duration * 1000))
  {
    while (($(now_ms) < end)); do
      sample_threads "$pid"
      sleep 0.1
    done
    sample_threads "$pid"
  } | awk -v d="$duration" -v per="${BRX_BENCH_PER_THREAD:-}" '
    $1 == "--" {samples++; next}
    {
      if (!($1 in last)) {
        first[$1] = samples == 0 ? $3 : 0
        order[++n] = $1
        if (samples > 0) started++
      }
      last[$1] = $3; name[$1] = $2; seen[$1] = samples
    }
    END {
      for (i = 1; i <= n; i++) {
        t = order[i]
        total += last[t] - first[t]
        if (seen[t] == samples - 1) alive++
        if (per != "")
          printf "    thread %s (%s): %d%s\n", t, name[t], last[t] - first[t], (seen[t] == samples - 1 ? "" : " (ended)") > "/dev/stderr"
      }
      printf "%d %.3f %d %d\n", total, total / d, alive, started
    }'
  kill -0 "$pid" || { echo "the service ended during the run" >&2; exit 1; }
}
