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
#      exec), and opens of its log file.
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
