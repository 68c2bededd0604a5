#!/usr/bin/env bash
# What client visits leave in the service: the real service against the simulated Mac at speed 1,
# the battery held at its limit on mains, with a bare QtCore event loop started beside it as the
# floor. The service's private dirty memory is read idle, once one client has come and gone, and
# once VISITS more have come and gone one after another (as the application comes and goes), each
# reading taken after the queue workers the visits woke have ended. Repeated ROUNDS times, so the
# growth per round shows whether anything is kept per visit; the memory by mapping is printed
# beside the idle reading's for the last round.
#
# Usage: bench/daemon/client-visits.sh [BUILD_DIR] [VISITS (50)] [ROUNDS (2)]
# With BRX_BENCH_HEAP set, the service's heap is counted at each reading by the heap census (see
# held-service.sh).
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
visits=${2:-50}
rounds=${3:-2}
source "$(dirname "${BASH_SOURCE[0]}")/held-service.sh"
held_service_beside_floor "$build"

# The workers a client wakes (the listener's queues) end once idle for the scheduler's idle time
# (150 s); the heap is handed back 2 s after the last client left.
settle() {
  sleep 3
  wait_for 240 sh -c "! cat /proc/$service_pid/task/*/comm 2>/dev/null | grep -q '^ipc\.\(listener\|verify\)'"
  sleep 3
}
visit() { "$client" --stay 1 >/dev/null || { echo "a client visit failed" >&2; exit 1; }; }

sleep 10 # the start-up's work settles
idle=$(private_dirty_kib "$service_pid")
bare_idle=$(private_dirty_kib "$bare_pid")
mappings_idle=$(private_dirty_by_mapping "$service_pid")
echo "service idle: $idle KiB private dirty; bare QtCore loop $bare_idle KiB (x$(awk -v a="$idle" -v b="$bare_idle" 'BEGIN {printf "%.2f", a / b}'))"
[[ -z "${BRX_BENCH_HEAP:-}" ]] || echo "  heap: $(heap_census)"
visit
settle
after_one=$(private_dirty_kib "$service_pid")
echo "after 1 visit, settled: $after_one KiB ($((after_one - idle)) KiB over idle)"
[[ -z "${BRX_BENCH_HEAP:-}" ]] || echo "  heap: $(heap_census)"
previous=$after_one
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < visits; i++)); do visit; done
  settle
  now=$(private_dirty_kib "$service_pid")
  echo "after $visits more visits (round $round), settled: $now KiB ($((now - previous)) KiB over the reading before, $((now - after_one)) over 1 visit, $((now - idle)) over idle)"
  [[ -z "${BRX_BENCH_HEAP:-}" ]] || echo "  heap: $(heap_census)"
  previous=$now
done
echo "bare QtCore loop at the end: $(private_dirty_kib "$bare_pid") KiB"
echo "private dirty memory of the service by mapping that changed since idle (KiB: idle -> now):"
awk 'NR == FNR {before[$2] = $1; next} {now[$2] = $1} END {
       for (n in now) if (now[n] != before[n]) printf "    %s: %d -> %d\n", n, before[n], now[n]
       for (n in before) if (!(n in now)) printf "    %s: %d -> 0\n", n, before[n] }' \
  <(echo "$mappings_idle") <(private_dirty_by_mapping "$service_pid")
