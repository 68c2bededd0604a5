#!/usr/bin/env bash
# The service's idle cost and its settings push, measured on the real programs in one run: the
# real service against the simulated Mac at speed 1, the battery held at its limit on mains.
#
#   1. idle wakeups over DURATION seconds (600 unless given) with no client, then again with a
#      client connected as the application is (voluntary context switches of the service's threads:
#      each one is a sleep that ended), against the round trips the service makes to the machine
#      per 10 s poll (counted apart, over a shorter window, as counting them disturbs the timing);
#   2. private dirty memory of the service and of a bare QtCore event loop started beside it, with
#      the service idle (at the end of the first window), with a client connected, after that
#      client has left, and once the queue workers the clients woke have ended (by mapping, beside
#      the bare loop's, idle, after the client and once settled);
#   3. settings pushes from a client signed as the application to the simulated Mac's CHLS key,
#      through the real service (p50 and p99);
#   4. the round trip of a call through both programs' main queues: the client asks from its main
#      thread and takes the answer there, the service answers from its main queue (p50 and p99).
#
# Usage: bench/daemon/service-costs.sh [BUILD_DIR] [DURATION]
# The threads are sampled every 100 ms, so that a thread that starts and ends inside a window (a
# serial queue's worker, which lives only while its queue has work; a child process's runner) is
# counted with the last count seen of it; the threads started per minute are printed. With
# BRX_BENCH_PER_THREAD set, the wakeups of each thread are printed too. With BRX_BENCH_HEAP set,
# the service's heap is counted at each memory reading (live blocks, free inside, free at its end) by
# the heap census preloaded into it, whose waiting thread then adds a thread and its stack.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
duration=${2:-600}
source "$(dirname "${BASH_SOURCE[0]}")/held-service.sh"
held_service_beside_floor "$build"
sleep 5 # let start-up work settle

[[ -n "${BRX_BENCH_PER_THREAD:-}" ]] && echo "  no client:" >&2
read -r wakeups_alone rate_alone threads_alone started_alone < <(idle_window "$service_pid" "$duration")
# Idle memory is read once the service has been idle for the whole window, its start long over.
memory_idle=$(private_dirty_kib "$service_pid")
memory_bare=$(private_dirty_kib "$bare_pid")
memory_mappings=$(memory_by_mapping "$service_pid" "$bare_pid" "bare loop")
heap_idle=$(heap_census)

# Round trips to the machine per poll: the sends of the service's own threads on its sockets (no
# client is connected, so every one is a request to the machine; the tools it runs are apart),
# counted over whole polls. The processes it starts (each costs the service a fork, the pipe reads
# and the child's exit) are counted in the same window, by their exec.
count_window=$((duration < 60 ? duration : 60))
round_trips=0
processes=0
if command -v strace >/dev/null; then
  trace="$BRX_ROOT/sends.trace"
  # The service's threads, listed through the window: one may start and end inside it.
  tasks="$BRX_ROOT/tasks"
  (while :; do
    ls /proc/"$service_pid"/task
    sleep 0.1
  done) >"$tasks" 2>/dev/null &
  lister=$!
  timeout --signal=INT "$count_window" strace -f -e trace=sendto,sendmsg,execve -o "$trace" -p "$service_pid" \
    2>/dev/null || true
  kill "$lister" 2>/dev/null || true
  wait "$lister" 2>/dev/null || true
  round_trips=$(awk 'NR == FNR {mine[$1] = 1; next} ($1 in mine) && /send(to|msg)\(/ {calls++} END {print calls + 0}' \
    "$tasks" "$trace")
  processes=$(grep -c 'execve("' "$trace" || true)
fi

"$client" --stay $((duration + 10)) >/dev/null &
client_pid=$!
started "$client_pid"
sleep 3
memory_client=$(private_dirty_kib "$service_pid")
heap_client=$(heap_census)
[[ -n "${BRX_BENCH_PER_THREAD:-}" ]] && echo "  with a client:" >&2
read -r wakeups_client rate_client threads_client started_client < <(idle_window "$service_pid" "$duration")
wait "$client_pid" || true
sleep 10 # the service hands back what the client's session left once it has settled
memory_after=$(private_dirty_kib "$service_pid")
memory_mappings_after=$(memory_by_mapping "$service_pid" "$bare_pid" "bare loop")
heap_after=$(heap_census)
# More clients, one after another, as the application comes and goes: the service keeps nothing
# of any of them.
for _ in 1 2 3; do "$client" --stay 2 >/dev/null || true; done
sleep 10
memory_after_more=$(private_dirty_kib "$service_pid")
heap_after_more=$(heap_census)
# The queues a client wakes (the listener's two) keep their workers until they have been idle for
# the scheduler's idle time (150 s); read again once those have ended.
settle_start=$(now_ms)
wait_for 240 sh -c "! cat /proc/$service_pid/task/*/comm 2>/dev/null | grep -q '^ipc\.\(listener\|verify\)'" || true
settled_after=$((($(now_ms) - settle_start) / 1000))
memory_settled=$(private_dirty_kib "$service_pid")
memory_mappings_settled=$(memory_by_mapping "$service_pid" "$bare_pid" "bare loop")

push=$("$client" --push 40 | grep push_p50 || echo "push failed")
ping=$("$client" --ping 20000 | grep ping_p50 || echo "ping failed")
held=$("$simctl" state | grep -c '"chargeInhibited": true' || true)

polls=$((duration / 10))
awk -v d="$duration" -v polls="$polls" -v w0="$wakeups_alone" -v r0="$rate_alone" -v t0="$threads_alone" \
  -v w1="$wakeups_client" -v r1="$rate_client" -v t1="$threads_client" -v s0="$started_alone" -v s1="$started_client" -v trips="$round_trips" \
  -v cw="$count_window" -v procs="$processes" -v m0="$memory_idle" -v mc="$memory_client" -v ma="$memory_after" -v mm="$memory_after_more" -v mb="$memory_bare" \
  -v msettled="$memory_settled" -v settled="$settled_after" \
  -v push="$push" -v ping="$ping" -v held="$held" 'BEGIN {
  printf "service idle at speed 1, held at its limit, %d s (%d polls of 10 s); battery still held: %s\n",
    d, polls, held ? "yes" : "no"
  printf "  wakeups, no client:      %6d (%.3f/s, %.1f per poll), %d threads at the end, %.1f started per minute\n",
    w0, r0, w0 / polls, t0, s0 * 60 / d
  printf "  wakeups, with a client:  %6d (%.3f/s, %.1f per poll), %d threads at the end, %.1f started per minute\n",
    w1, r1, w1 / polls, t1, s1 * 60 / d
  printf "  machine round trips:     %.1f per poll (counted over %d s)\n", trips / (cw / 10), cw
  printf "  processes started:       %.1f per minute (counted over %d s)\n", procs / (cw / 60), cw
  printf "  per poll, against round trips + 2 = %.1f: %.1f alone, %.1f with a client\n",
    trips / (cw / 10) + 2, w0 / polls, w1 / polls
  printf "private dirty memory (KiB): service %d idle, %d with a client, %d after it left, %d after 3 more, %d once their workers ended (%d s later); bare QtCore loop %d (x%.2f)\n",
    m0, mc, ma, mm, msettled, settled, mb, m0 / mb
  printf "settings push to CHLS: %s\n", push
  printf "round trip through both main queues: %s\n", ping
}'
if [[ -n "${BRX_BENCH_HEAP:-}" ]]; then
  echo "service heap (bytes): idle $heap_idle; with a client $heap_client; after it left $heap_after; after 3 more $heap_after_more"
fi
echo "private dirty memory of the service by mapping, idle:"
echo "$memory_mappings"
echo "private dirty memory of the service by mapping, after the client left:"
echo "$memory_mappings_after"
echo "private dirty memory of the service by mapping, once the workers the clients woke had ended:"
echo "$memory_mappings_settled"
