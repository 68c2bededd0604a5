#!/usr/bin/env bash
# The service's idle cost on a laptop's battery beside its cost on the simulated Mac, in one run:
# the real service on umockdev's test bed (the kernel's power-supply class, the battery with its
# end threshold and charge_behaviour, python-dbusmock's logind on a private system bus;
# bench_power_supply_bed) and the real service against the simulated Mac at speed 1, both held at
# their limit on mains with no client.
#
#   1. idle wakeups of each over the same DURATION seconds (300 unless given; whole minutes): the
#      voluntary context switches of the service's threads, each a sleep that ended (held-service.sh's
#      idle_window), counted minute by minute, with the minutes' min / median / max. Both services
#      save their history every five minutes (a file written and synced, a dozen wakeups of its
#      queue's thread at once): a window shorter than that holds one service's save and not the
#      other's, depending on where it falls; the median minute is the steady cost;
#   2. private dirty memory of each at the end of that window, beside a bare QtCore event loop,
#      and where the laptop's goes beside the simulated Mac's, by mapping (the laptop's service runs
#      with umockdev's preload library, which a real laptop does not load: its share is printed);
#   3. the time from a kernel event of the battery to the service's write of charge_behaviour,
#      REPEATS times each way (10 unless given): the battery reaching its limit while charging
#      (the service pauses charging) and falling below the limit's band (it lets charging go on);
#      min / median / max;
#   4. two kernel events 0.3 s apart (79 %, then 80 % while charging), REPEATS times: the time from
#      the second to the service's pause, and from the end of the quiet interval that the first's
#      reading began (1 s after the first event) to the pause; min / median / max.
#
# Usage: bench/daemon/laptop-costs.sh [BUILD_DIR] [DURATION] [REPEATS]
# With BRX_BENCH_PER_THREAD set, the wakeups of each thread of each service in each minute are printed too.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
duration=${2:-300}
minutes=$(((duration + 59) / 60))
duration=$((minutes * 60))
repeats=${3:-10}
bed="$build/bench/daemon/bench_power_supply_bed"
source "$(dirname "${BASH_SOURCE[0]}")/held-service.sh"
[[ -x "$bed" ]] || { echo "missing $bed (build first)" >&2; exit 1; }
held_service_beside_floor "$build"

# The laptop's service in a root of its own (its socket and files apart from the other's), the test
# bed's folder inside it so that it goes with the rest. The bed takes its commands from a pipe.
laptop_root="$BRX_ROOT/laptop"
mkdir -p "$laptop_root"
mkfifo "$laptop_root/commands"
BRX_ROOT="$laptop_root" TMPDIR="$laptop_root" "$bed" "$daemon" <"$laptop_root/commands" >"$laptop_root/bed.out" &
bed_pid=$!
exec {commands}>"$laptop_root/commands"
started "$bed_pid"
wait_for 120 grep -q '^held' "$laptop_root/bed.out" || { cat "$laptop_root/bed.out" >&2; exit 1; }
laptop_pid=$(awk '$1 == "service" {print $2}' "$laptop_root/bed.out")
started "$laptop_pid"
sleep 5 # let start-up work settle

# Both windows at once, minute by minute: the two services see the same machine load.
minute_windows() { # pid name
  local i
  for ((i = 1; i <= minutes; i++)); do
    [[ -n "${BRX_BENCH_PER_THREAD:-}" ]] && echo "  minute $i:" >&2
    idle_window "$1" 60
  done >"$BRX_ROOT/$2.window" 2>"$BRX_ROOT/$2.threads"
}
minute_windows "$service_pid" mac &
mac_window=$!
minute_windows "$laptop_pid" laptop &
laptop_window=$!
wait "$mac_window" "$laptop_window"
# "total per-minute-rate threads-at-the-end threads-started-per-minute min median max" of the minutes.
summarize_minutes() {
  local sorted
  sorted=$(cut -d' ' -f1 "$1" | sort -n | tr '\n' ' ')
  awk -v sorted="$sorted" '{total += $1; threads = $3; started += $4}
       END {n = split(sorted, w, " "); printf "%d %.1f %d %.1f %d %d %d\n", total, total / NR, threads, started / NR, w[1], w[int((n + 1) / 2)], w[n]}' "$1"
}
read -r wakeups_mac rate_mac threads_mac started_mac min_mac median_mac max_mac < <(summarize_minutes "$BRX_ROOT/mac.window")
read -r wakeups_laptop rate_laptop threads_laptop started_laptop min_laptop median_laptop max_laptop < <(summarize_minutes "$BRX_ROOT/laptop.window")
memory_mac=$(private_dirty_kib "$service_pid")
memory_laptop=$(private_dirty_kib "$laptop_pid")
memory_bare=$(private_dirty_kib "$bare_pid")
memory_preload=$(private_dirty_by_mapping "$laptop_pid" | awk '$2 ~ /^libumockdev/ {kib += $1} END {print kib + 0}')
memory_mappings=$(memory_by_mapping "$laptop_pid" "$service_pid" "simulated Mac")
held_mac=$("$simctl" state | grep -c '"chargeInhibited": true' || true)

echo "measure $repeats" >&"$commands"
wait_for $((repeats * 30 + 30)) grep -q '^resume min' "$laptop_root/bed.out" || { cat "$laptop_root/bed.out" >&2; exit 1; }
echo "burst $repeats" >&"$commands"
wait_for $((repeats * 30 + 30)) grep -q '^after_quiet min' "$laptop_root/bed.out" || { cat "$laptop_root/bed.out" >&2; exit 1; }
exec {commands}>&-
wait "$bed_pid" || { cat "$laptop_root/bed.out" >&2; exit 1; }

awk -v d="$duration" -v w0="$wakeups_mac" -v r0="$rate_mac" -v t0="$threads_mac" -v s0="$started_mac" \
  -v a0="$min_mac" -v b0="$median_mac" -v c0="$max_mac" \
  -v w1="$wakeups_laptop" -v r1="$rate_laptop" -v t1="$threads_laptop" -v s1="$started_laptop" \
  -v a1="$min_laptop" -v b1="$median_laptop" -v c1="$max_laptop" \
  -v m0="$memory_mac" -v m1="$memory_laptop" -v mb="$memory_bare" -v mp="$memory_preload" -v held="$held_mac" 'BEGIN {
  printf "services idle, held at their limit on mains, no client, the same %d s; the simulated Mac still held: %s\n",
    d, held ? "yes" : "no"
  printf "  wakeups a minute, min / median / max of the minutes, and all of them:\n"
  printf "    simulated Mac (speed 1): %3d / %3d / %3d; %5d (%.1f/min), %d threads at the end, %.1f started per minute\n",
    a0, b0, c0, w0, r0, t0, s0
  printf "    laptop (test bed):       %3d / %3d / %3d; %5d (%.1f/min), %d threads at the end, %.1f started per minute\n",
    a1, b1, c1, w1, r1, t1, s1
  printf "private dirty memory (KiB): simulated Mac %d, laptop %d (of it umockdev'\''s preload %d); bare QtCore loop %d\n",
    m0, m1, mp, mb
}'
echo "kernel event to charge_behaviour written, $repeats times each (ms):"
grep -E '^(pause|resume) min' "$laptop_root/bed.out" | sed 's/^pause/  limit reached, charging paused: /; s/^resume/  below the band, charging on:     /'
echo "two kernel events 0.3 s apart, the second to charge_behaviour written, $repeats times (ms):"
grep -E '^(second|after_quiet) min' "$laptop_root/bed.out" | sed 's/^second/  from the second event:         /; s/^after_quiet/  from the quiet interval'\''s end:/'
if [[ -n "${BRX_BENCH_PER_THREAD:-}" ]]; then
  echo "wakeups by thread, simulated Mac:"
  cat "$BRX_ROOT/mac.threads"
  echo "wakeups by thread, laptop:"
  cat "$BRX_ROOT/laptop.threads"
fi
echo "private dirty memory of the laptop's service by mapping, beside the simulated Mac's:"
echo "$memory_mappings"
