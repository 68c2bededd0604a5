#!/usr/bin/env bash
# The link's round trip against the plain C ping-pong floor, several runs, with both sides of both
# measurements held on fixed CPUs: first on two CPUs (the client on one, the service on the other),
# then both on one CPU. Each run measures the floor and ours one after the other, so each ratio
# compares figures of the same moment. Prints one line per run and layout, then the medians.
#
# Layouts: "queues" has the handlers on a serial queue of their own on each side; "io" runs them on
# the I/O threads (the link alone); "main" hands each call to the service's main thread and each
# reply to a thread standing for the application's main thread, as the real programs do.
#
# Usage: bench/ipc/round-trip.sh [BUILD_DIR] [RUNS] [CPU_A CPU_B]   (defaults: build 5 6 7)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
cpu_a=${3:-6}
cpu_b=${4:-7}
bench="$build/bench/ipc/bench_ipc"
[[ -x "$bench" ]] || { echo "missing $bench (build first)" >&2; exit 1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT

for pair in "$cpu_a,$cpu_b" "$cpu_b,$cpu_b"; do
  for ((run = 1; run <= runs; run++)); do
    BRX_BENCH_CPUS=$pair "$bench" --benchmark_filter='CallRoundTripAcrossProcesses' 2>/dev/null |
      awk -v pair="$pair" -v run="$run" '/^BM_CallRoundTripAcrossProcesses\// {
        split($1, name, "/")
        layout = name[2] == 0 ? "queues" : name[2] == 1 ? "io" : "main"
        for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) value[kv[1]] = kv[2]
        printf "%s %d %s %s %s %s %s %s\n", pair, run, layout, value["floor_p50_us"], value["p50_us"],
          value["x_floor"], value["floor_switches_per_rt"], value["switches_per_rt"]
      }' >>"$results"
  done
done

printf "%-7s %-4s %-7s %10s %10s %8s %15s %13s\n" cpus run layout floor_p50 p50_us x_floor floor_switches switches
awk '{printf "%-7s %-4s %-7s %10.2f %10.2f %8.2f %15.2f %13.2f\n", $1, $2, $3, $4, $5, $6, $7, $8}' "$results"
echo "medians over $runs runs:"
for pair in "$cpu_a,$cpu_b" "$cpu_b,$cpu_b"; do
  for layout in io main queues; do
    for column in 4 5 6 8; do
      awk -v pair="$pair" -v layout="$layout" -v c="$column" '$1 == pair && $3 == layout {print $c}' "$results" |
        sort -g | awk '{v[NR] = $1} END {printf "%s ", NR ? (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) : "-"}'
    done | awk -v pair="$pair" -v layout="$layout" \
      '{printf "  cpus %-5s %-7s floor %6.2f us  ours %6.2f us  x%.2f  %.2f switches per round trip\n", pair, layout, $1, $2, $3, $4}'
  done
done
