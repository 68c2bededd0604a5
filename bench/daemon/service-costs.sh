#!/usr/bin/env bash
# The service's idle cost and its settings push, measured on the real programs in one run: the
# real service against the simulated Mac at speed 1, the battery held at its limit on mains.
#
#   1. idle wakeups over DURATION seconds (600 unless given) with no client, then again with a
#      client connected as the application is (voluntary context switches of the service's threads:
#      each one is a sleep that ended), against the round trips the service makes to the machine
#      per 10 s poll (counted apart, over a shorter window, as counting them disturbs the timing);
#   2. private dirty memory of the service and of a bare QtCore event loop started beside it, with
#      the service idle (at the end of the first window), with a client connected, and after that
#      client has left (by mapping, beside the bare loop's, idle and after the client);
#   3. settings pushes from a client signed as the application to the simulated Mac's CHLS key,
#      through the real service (p50 and p99);
#   4. the round trip of a call through both programs' main queues: the client asks from its main
#      thread and takes the answer there, the service answers from its main queue (p50 and p99).
#
# Usage: bench/daemon/service-costs.sh [BUILD_DIR] [DURATION]
# With BRX_BENCH_PER_THREAD set, the wakeups of each thread are printed too. Threads that start and
# end inside a window (a child process's runner) are not counted.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
duration=${2:-600}
simmac="$build/bin/brx-simmac"
simctl="$build/bin/brx-simctl"
daemon="$build/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon"
client_program="$build/bench/daemon/bench_service_client"
bare="$build/bench/daemon/bench_bare_event_loop"
for program in "$simmac" "$simctl" "$daemon" "$client_program" "$bare"; do
  [[ -x "$program" ]] || { echo "missing $program (build first)" >&2; exit 1; }
done

export BRX_ROOT
BRX_ROOT=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$BRX_ROOT"
}
trap cleanup EXIT

wait_for() { # seconds command...
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

"$simmac" --profile apple-silicon --speed 0 >/dev/null &
pids+=($!)
wait_for 10 test -S "$BRX_ROOT/run/simmac.sock"
"$simctl" charge 80 >/dev/null
"$simctl" plug 96 >/dev/null
"$daemon" >/dev/null 2>&1 &
service_pid=$!
pids+=("$service_pid")
"$bare" &
bare_pid=$!
pids+=("$bare_pid")
log="$BRX_ROOT/service/Logs/Brenmoralix/daemon.log"
wait_for 30 grep -q "BrenmoralixDaemon started" "$log"
wait_for 60 sh -c "'$simctl' state | grep -q '\"chargeInhibited\": true'"
"$simctl" speed 1 >/dev/null
client=$("$client_program" --bundle "$BRX_ROOT/bundle")
[[ -x "$client" ]] || { echo "no signed client: $client" >&2; exit 1; }
sleep 5 # let start-up work settle

# Voluntary context switches of every thread of the service, one "tid count" line each.
switches() {
  for status in /proc/"$service_pid"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" '/^voluntary_ctxt_switches/ {print tid, $2}' "$status" 2>/dev/null
  done
}
names() { for comm in /proc/"$service_pid"/task/*/comm; do echo "$(basename "$(dirname "$comm")") $(cat "$comm")"; done; }
private_dirty_kib() { awk '/^Private_Dirty/ {print $2}' "/proc/$1/smaps_rollup"; }
# Private dirty KiB per mapping (file name, or [heap], [stack], [anon]), one "KiB name" line each.
private_dirty_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)} /^Private_Dirty/ {kib[name] += $2}
       END {for (n in kib) if (kib[n] > 0) print kib[n], n}' "/proc/$1/smaps"
}

# Wakeups of the service over `duration` seconds: "total per-second threads".
idle_window() {
  local before after
  before=$(switches)
  sleep "$duration"
  after=$(switches)
  kill -0 "$service_pid" || { echo "the service ended during the run" >&2; exit 1; }
  if [[ -n "${BRX_BENCH_PER_THREAD:-}" ]]; then
    awk 'FILENAME == ARGV[1] {name[$1] = $2; next} FILENAME == ARGV[2] {start[$1] = $2; next}
         {printf "    thread %s (%s): %d\n", $1, name[$1], $2 - ($1 in start ? start[$1] : 0)}' \
      <(names) <(echo "$before") <(echo "$after") >&2
  fi
  awk -v d="$duration" -v t="$(echo "$after" | wc -l)" 'NR == FNR {start[$1] = $2; next}
    {total += $2 - ($1 in start ? start[$1] : 0)} END {printf "%d %.3f %d\n", total, total / d, t}' \
    <(echo "$before") <(echo "$after")
}

# Where the service's memory goes beside the bare loop's, by mapping: the largest twelve.
memory_by_mapping() {
  awk 'NR == FNR {bare[$2] = $1; next} {printf "    %5d KiB %s (bare loop %d)\n", $1, $2, bare[$2]}' \
    <(private_dirty_by_mapping "$bare_pid" | sed 's|[^ ]*/||') <(private_dirty_by_mapping "$service_pid" | sed 's|[^ ]*/||') |
    sort -rn | head -12
}

[[ -n "${BRX_BENCH_PER_THREAD:-}" ]] && echo "  no client:" >&2
read -r wakeups_alone rate_alone threads_alone < <(idle_window)
# Idle memory is read once the service has been idle for the whole window, its start long over.
memory_idle=$(private_dirty_kib "$service_pid")
memory_bare=$(private_dirty_kib "$bare_pid")
memory_mappings=$(memory_by_mapping)

# Round trips to the machine per poll: the sends of the service's own threads on its sockets (no
# client is connected, so every one is a request to the machine; the tools it runs are apart),
# counted over whole polls. The processes it starts (each costs the service a fork, the pipe reads
# and the child's exit) are counted in the same window, by their exec.
count_window=$((duration < 60 ? duration : 60))
round_trips=0
processes=0
if command -v strace >/dev/null; then
  trace="$BRX_ROOT/sends.trace"
  timeout --signal=INT "$count_window" strace -f -e trace=sendto,sendmsg,execve -o "$trace" -p "$service_pid" \
    2>/dev/null || true
  round_trips=$(awk 'NR == FNR {mine[$1] = 1; next} ($1 in mine) && /send(to|msg)\(/ {calls++} END {print calls + 0}' \
    <(ls /proc/"$service_pid"/task) "$trace")
  processes=$(grep -c 'execve("' "$trace" || true)
fi

"$client" --stay $((duration + 10)) >/dev/null &
client_pid=$!
pids+=("$client_pid")
sleep 3
memory_client=$(private_dirty_kib "$service_pid")
[[ -n "${BRX_BENCH_PER_THREAD:-}" ]] && echo "  with a client:" >&2
read -r wakeups_client rate_client threads_client < <(idle_window)
wait "$client_pid" || true
sleep 10 # the service hands back what the client's session left once it has settled
memory_after=$(private_dirty_kib "$service_pid")
memory_mappings_after=$(memory_by_mapping)

push=$("$client" --push 40 | grep push_p50 || echo "push failed")
ping=$("$client" --ping 20000 | grep ping_p50 || echo "ping failed")
held=$("$simctl" state | grep -c '"chargeInhibited": true' || true)

polls=$((duration / 10))
awk -v d="$duration" -v polls="$polls" -v w0="$wakeups_alone" -v r0="$rate_alone" -v t0="$threads_alone" \
  -v w1="$wakeups_client" -v r1="$rate_client" -v t1="$threads_client" -v trips="$round_trips" \
  -v cw="$count_window" -v procs="$processes" -v m0="$memory_idle" -v mc="$memory_client" -v ma="$memory_after" -v mb="$memory_bare" \
  -v push="$push" -v ping="$ping" -v held="$held" 'BEGIN {
  printf "service idle at speed 1, held at its limit, %d s (%d polls of 10 s); battery still held: %s\n",
    d, polls, held ? "yes" : "no"
  printf "  wakeups, no client:      %6d (%.3f/s, %.1f per poll), %d threads\n", w0, r0, w0 / polls, t0
  printf "  wakeups, with a client:  %6d (%.3f/s, %.1f per poll), %d threads\n", w1, r1, w1 / polls, t1
  printf "  machine round trips:     %.1f per poll (counted over %d s)\n", trips / (cw / 10), cw
  printf "  processes started:       %.1f per minute (counted over %d s)\n", procs / (cw / 60), cw
  printf "  per poll, against round trips + 2 = %.1f: %.1f alone, %.1f with a client\n",
    trips / (cw / 10) + 2, w0 / polls, w1 / polls
  printf "private dirty memory (KiB): service %d idle, %d with a client, %d after it left; bare QtCore loop %d (x%.2f)\n",
    m0, mc, ma, mb, m0 / mb
  printf "settings push to CHLS: %s\n", push
  printf "round trip through both main queues: %s\n", ping
}'
echo "private dirty memory of the service by mapping, idle:"
echo "$memory_mappings"
echo "private dirty memory of the service by mapping, after the client left:"
echo "$memory_mappings_after"
