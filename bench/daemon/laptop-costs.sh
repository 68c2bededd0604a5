#!/usr/bin/env bash
# The service's idle cost on a laptop's battery beside its cost on the simulated Mac, in one run:
# the real service on umockdev's test bed (the kernel's power-supply class, the battery with its
# end threshold and charge_behaviour, python-dbusmock's logind on a private system bus;
# bench_power_supply_bed) and the real service against the simulated Mac at speed 1, both held at
# their limit on mains with no client.
#
#   1. idle wakeups of each over the same DURATION seconds (120 unless given): the voluntary
#      context switches of the service's threads, each a sleep that ended (held-service.sh's
#      idle_window);
#   2. private dirty memory of each at the end of that window, beside a bare QtCore event loop,
#      and where the laptop's goes beside the simulated Mac's, by mapping (the laptop's service runs
#      with umockdev's preload library, which a real laptop does not load: its share is printed);
#   3. the time from a kernel event of the battery to the service's write of charge_behaviour,
#      REPEATS times each way (10 unless given): the battery reaching its limit while charging
#      (the service pauses charging) and falling below the limit's band (it lets charging go on);
#      min / median / max.
#
# Usage: bench/daemon/laptop-costs.sh [BUILD_DIR] [DURATION] [REPEATS]
# With BRX_BENCH_PER_THREAD set, the wakeups of each thread of each service are printed too.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
duration=${2:-120}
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

# Both windows at once: the two services see the same machine load.
idle_window "$service_pid" "$duration" >"$BRX_ROOT/mac.window" 2>"$BRX_ROOT/mac.threads" &
mac_window=$!
idle_window "$laptop_pid" "$duration" >"$BRX_ROOT/laptop.window" 2>"$BRX_ROOT/laptop.threads" &
laptop_window=$!
wait "$mac_window" "$laptop_window"
read -r wakeups_mac rate_mac threads_mac started_mac <"$BRX_ROOT/mac.window"
read -r wakeups_laptop rate_laptop threads_laptop started_laptop <"$BRX_ROOT/laptop.window"
memory_mac=$(private_dirty_kib "$service_pid")
memory_laptop=$(private_dirty_kib "$laptop_pid")
memory_bare=$(private_dirty_kib "$bare_pid")
memory_preload=$(private_dirty_by_mapping "$laptop_pid" | awk '$2 ~ /^libumockdev/ {kib += $1} END {print kib + 0}')
memory_mappings=$(memory_by_mapping "$laptop_pid" "$service_pid" "simulated Mac")
held_mac=$("$simctl" state | grep -c '"chargeInhibited": true' || true)

echo "measure $repeats" >&"$commands"
wait_for $((repeats * 30 + 30)) grep -q '^resume min' "$laptop_root/bed.out" || { cat "$laptop_root/bed.out" >&2; exit 1; }
exec {commands}>&-
wait "$bed_pid" || { cat "$laptop_root/bed.out" >&2; exit 1; }

awk -v d="$duration" -v w0="$wakeups_mac" -v r0="$rate_mac" -v t0="$threads_mac" -v s0="$started_mac" \
  -v w1="$wakeups_laptop" -v r1="$rate_laptop" -v t1="$threads_laptop" -v s1="$started_laptop" \
  -v m0="$memory_mac" -v m1="$memory_laptop" -v mb="$memory_bare" -v mp="$memory_preload" -v held="$held_mac" 'BEGIN {
  printf "services idle, held at their limit on mains, no client, the same %d s; the simulated Mac still held: %s\n",
    d, held ? "yes" : "no"
  printf "  wakeups, simulated Mac (speed 1): %5d (%.1f/min), %d threads at the end, %.1f started per minute\n",
    w0, r0 * 60, t0, s0 * 60 / d
  printf "  wakeups, laptop (test bed):       %5d (%.1f/min), %d threads at the end, %.1f started per minute\n",
    w1, r1 * 60, t1, s1 * 60 / d
  printf "private dirty memory (KiB): simulated Mac %d, laptop %d (of it umockdev'\''s preload %d); bare QtCore loop %d\n",
    m0, m1, mp, mb
}'
echo "kernel event to charge_behaviour written, $repeats times each (ms):"
grep -E '^(pause|resume) min' "$laptop_root/bed.out" | sed 's/^pause/  limit reached, charging paused: /; s/^resume/  below the band, charging on:     /'
if [[ -n "${BRX_BENCH_PER_THREAD:-}" ]]; then
  echo "wakeups by thread, simulated Mac:"
  cat "$BRX_ROOT/mac.threads"
  echo "wakeups by thread, laptop:"
  cat "$BRX_ROOT/laptop.threads"
fi
echo "private dirty memory of the laptop's service by mapping, beside the simulated Mac's:"
echo "$memory_mappings"
