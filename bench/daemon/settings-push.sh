#!/usr/bin/env bash
# A settings push through the real programs, measured beside its floor in one run: the real service
# against the simulated Mac, the battery held at its limit on mains, a client signed as the
# application.
#
#   1. the floor: a call's round trip through both programs' main queues (what any push costs
#      before the service does anything with it), p50 and p99;
#   2. settings pushes, each from the send to the moment the simulated Mac's CHLS key holds the new
#      limit, p50 and p99; repeated RUNS times, each run's figures printed, then min / median / max;
#   3. what one push costs the service in the system, counted apart over a few pushes (tracing
#      disturbs the timing): flushes to the disk (fsync and fdatasync), processes started (their
#      exec), and opens of its log file;
#   4. with BRX_BENCH_SCHED set (and perf at hand, with the rights to trace the scheduler), where
#      the slow pushes' time went: one more run of PUSHES under `perf sched record`, then for each
#      push over 3 ms how long the threads on its way (the service's, the simulated Mac's, the
#      client's) waited for a CPU once woken, summed, and the longest such wait with the task that
#      held that CPU. A push whose time is such waits lost it to the machine's load, not to the
#      service's work.
#
# Usage: bench/daemon/settings-push.sh [BUILD_DIR] [RUNS] [PUSHES]   (defaults: build 5 40)
# With BRX_BENCH_CPU set, the service runs on that CPU and the client on the next one.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
pushes=${3:-40}
source "$(dirname "${BASH_SOURCE[0]}")/held-service.sh"
held_service_programs "$build"

pin_service=()
pin_client=()
if [[ -n "${BRX_BENCH_CPU:-}" ]]; then
  pin_service=(taskset -c "$BRX_BENCH_CPU")
  pin_client=(taskset -c "$((BRX_BENCH_CPU + 1))")
fi

held_service_machine
"${pin_service[@]}" "$daemon" >/dev/null 2>&1 &
service_pid=$!
started "$service_pid"
held_service_ready
sleep 3 # let start-up work settle

value() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
results="$BRX_ROOT/results"
for ((run = 1; run <= runs; run++)); do
  ping=$("${pin_client[@]}" "$client" --ping 2000 | grep ping_p50)
  push=$("${pin_client[@]}" "$client" --push "$pushes" | grep push_p50)
  line="$(echo "$ping" | value ping_p50_us) $(echo "$ping" | value ping_p99_us) $(echo "$push" | value push_p50_ms) $(echo "$push" | value push_p99_ms)"
  echo "$line" >>"$results"
  awk -v run="$run" '{printf "run %d: floor (round trip through both main queues) p50 %.3f ms p99 %.3f ms; push p50 %.3f ms (x%.1f) p99 %.3f ms (x%.1f)\n",
    run, $1 / 1000, $2 / 1000, $3, $3 * 1000 / $1, $4, $4 * 1000 / $2}' <<<"$line"
done
stats() { # column scale
  awk -v c="$1" -v s="$2" '{print $c * s}' "$results" | sort -g |
    awk '{v[NR] = $1} END {printf "%.3f / %.3f / %.3f", v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR]}'
}
echo "min / median / max over $runs runs (ms):"
echo "  floor p50 $(stats 1 0.001)   floor p99 $(stats 2 0.001)"
echo "  push  p50 $(stats 3 1)   push  p99 $(stats 4 1)"

if command -v strace >/dev/null; then
  traced=5
  trace="$BRX_ROOT/push.trace"
  strace -f -qq -e trace=fsync,fdatasync,execve,openat -o "$trace" -p "$service_pid" &
  tracer=$!
  sleep 1
  "$client" --push "$traced" >/dev/null
  sleep 3 # the pushes' slower mirrors
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  awk -v n="$traced" '
    /fsync\(|fdatasync\(/ {flushes++}
    /execve\(/ {processes++}
    /openat\(.*daemon\.log/ {logOpens++}
    END {printf "per push (over %d): %.1f flushes to the disk, %.1f processes started, %.1f opens of the log file\n",
      n, flushes / n, processes / n, logOpens / n}' "$trace"
fi

if [[ -n "${BRX_BENCH_SCHED:-}" ]] && command -v perf >/dev/null; then
  sched="$BRX_ROOT/sched.data"
  # The client stamps each push on the monotonic clock; perf records on the same clock.
  perf sched record -k CLOCK_MONOTONIC -a -o "$sched" >/dev/null 2>&1 &
  recorder=$!
  sleep 1
  "${pin_client[@]}" "$client" --push "$pushes" >"$BRX_ROOT/pushes" &
  client_pid=$!
  wait "$client_pid"
  kill -INT "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  echo "pushes over 3 ms in one run of $pushes under perf sched, with the waits for a CPU on their way:"
  perf sched timehist -i "$sched" 2>/dev/null | awk -v service="$service_pid" -v simmac="$simmac_pid" \
    -v client="$client_pid" -v pushes="$BRX_ROOT/pushes" '
    BEGIN {
      while ((getline line <pushes) > 0)
        if (split(line, f, /[ =]/) == 4 && f[1] == "push_end_s" && f[4] > 3) {
          n++; pushEnd[n] = f[2]; pushMs[n] = f[4]
        }
      role[service] = "the service"; role[simmac] = "the simulated Mac"; role[client] = "the client"
    }
    # time [cpu] task[tid/pid] wait sch-delay run: a task switched out, after waiting sch-delay for
    # its CPU once woken. The task switched out just before it on that CPU held the CPU meanwhile.
    $1 ~ /^[0-9]+\.[0-9]+$/ && NF >= 6 {
      cpu = substr($2, 2, length($2) - 2) + 0; task = $3; for (i = 4; i <= NF - 3; i++) task = task " " $i
      delay = $(NF - 1); run = $(NF)
      match(task, /\[[0-9\/]+\]$/); pid = substr(task, RSTART + 1, RLENGTH - 2); sub(/.*\//, "", pid)
      if (pid in role) {
        started = $1 - run / 1000
        for (k = 1; k <= n; k++)
          if (started >= pushEnd[k] - pushMs[k] / 1000 && started <= pushEnd[k]) {
            waited[k] += delay
            if (delay > worst[k]) {
              worst[k] = delay; waiter[k] = substr(task, 1, RSTART - 1) " of " role[pid] " on CPU " cpu
              holder[k] = last[cpu]
            }
          }
      }
      last[cpu] = task
    }
    END {
      for (k = 1; k <= n; k++)
        printf "  %.3f ms: %.3f ms of waits in all; the longest %.3f ms, %s, which %s held\n",
          pushMs[k], waited[k], worst[k], waiter[k], holder[k]
      if (n == 0) print "  none"
    }' || echo "  (perf could not record or read the scheduler's events)"
fi
