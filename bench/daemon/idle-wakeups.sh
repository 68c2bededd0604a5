#!/usr/bin/env bash
# The service's idle wakeups: the real service against the simulated Mac at speed 1, the battery
# held at its limit on mains, for DURATION seconds (600 unless given). Prints the wakeups per
# second of the service's threads (voluntary context switches: each one is a sleep that ended),
# its CPU time, and the CPU time of the tools it ran, apart.
#
# Usage: bench/daemon/idle-wakeups.sh [BUILD_DIR] [DURATION]
# Threads that start and end inside the window (the short-lived runners of a child process) are not
# counted; the children's CPU time is reported on its own line.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
duration=${2:-600}
simmac="$build/bin/brx-simmac"
simctl="$build/bin/brx-simctl"
daemon="$build/Brenmoralix.app/Contents/MacOS/BrenmoralixDaemon"
for program in "$simmac" "$simctl" "$daemon"; do
  [[ -x "$program" ]] || { echo "missing $program (build first)" >&2; exit 1; }
done

export BRX_ROOT
BRX_ROOT=$(mktemp -d)
machine_pid=""
service_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [[ -n "$machine_pid" ]] && kill -TERM "$machine_pid" 2>/dev/null && wait "$machine_pid" 2>/dev/null || true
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
machine_pid=$!
wait_for 10 test -S "$BRX_ROOT/run/simmac.sock"
"$simctl" charge 80 >/dev/null
"$simctl" plug 96 >/dev/null
"$daemon" >/dev/null 2>&1 &
service_pid=$!
log="$BRX_ROOT/service/Logs/Brenmoralix/daemon.log"
wait_for 30 grep -q "BrenmoralixDaemon started" "$log"
wait_for 60 sh -c "'$simctl' state | grep -q '\"chargeInhibited\": true'"
"$simctl" speed 1 >/dev/null
sleep 5 # let start-up work settle

# Voluntary context switches of every thread of the service, one "tid count" line each.
switches() {
  for status in /proc/"$service_pid"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" '/^voluntary_ctxt_switches/ {print tid, $2}' "$status" 2>/dev/null
  done
}
# utime stime cutime cstime of the service, in clock ticks.
cpu_ticks() { awk '{print $14, $15, $16, $17}' "/proc/$service_pid/stat"; }

before=$(switches)
names() { for comm in /proc/"$service_pid"/task/*/comm; do echo "$(basename "$(dirname "$comm")") $(cat "$comm")"; done; }
read -r u0 s0 cu0 cs0 < <(cpu_ticks)
sleep "$duration"
after=$(switches)
read -r u1 s1 cu1 cs1 < <(cpu_ticks)
kill -0 "$service_pid" || { echo "the service ended during the run" >&2; exit 1; }

if [[ -n "${BRX_BENCH_PER_THREAD:-}" ]]; then
  awk 'FILENAME == ARGV[1] {name[$1] = $2; next} FILENAME == ARGV[2] {start[$1] = $2; next}
       {printf "  thread %s (%s): %d\n", $1, name[$1], $2 - ($1 in start ? start[$1] : 0)}' \
    <(names) <(echo "$before") <(echo "$after")
fi
wakeups=$(awk 'NR == FNR {start[$1] = $2; next} {total += $2 - ($1 in start ? start[$1] : 0)} END {print total + 0}' \
  <(echo "$before") <(echo "$after"))
ticks=$(getconf CLK_TCK)
threads=$(echo "$after" | wc -l)
still_inhibited=$("$simctl" state | grep -c '"chargeInhibited": true' || true)
awk -v w="$wakeups" -v d="$duration" -v t="$threads" -v hz="$ticks" \
  -v cpu=$((u1 - u0 + s1 - s0)) -v child=$((cu1 - cu0 + cs1 - cs0)) -v held="$still_inhibited" 'BEGIN {
  printf "duration: %d s, service threads: %d, battery still held: %s\n", d, t, held ? "yes" : "no"
  printf "wakeups: %d (%.3f per second)\n", w, w / d
  printf "service CPU: %.2f s (%.3f%%)\n", cpu / hz, 100 * cpu / hz / d
  printf "child processes CPU: %.2f s\n", child / hz
}'
