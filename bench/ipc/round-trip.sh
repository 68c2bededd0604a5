#!/usr/bin/env bash
# The link's round trip against the plain C ping-pong floor, several runs, with both sides of both
# measurements held on fixed CPUs: first on two CPUs (the client on one, the service on the other),
# then both on one CPU. Each run measures the floor and ours one after the other, so each ratio
# compares figures of the same moment. Prints one line per run and layout, then the min / median /
# max of each figure (p50 and p99, the floor's and ours, and their ratio).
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
        # Counters come with SI suffixes ("7.39k", "5.85m").
        for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) {
          v = kv[2]; scale = 1
          if (v ~ /k$/) scale = 1e3; else if (v ~ /M$/) scale = 1e6; else if (v ~ /m$/) scale = 1e-3; else if (v ~ /u$/) scale = 1e-6
          value[kv[1]] = (v + 0) * scale
        }
        printf "%s %d %s %g %g %g %g %g %g %g %g %g %g\n", pair, run, layout, value["floor_p50_us"], value["p50_us"],
          value["x_floor"], value["floor_switches_per_rt"], value["switches_per_rt"], value["floor_p99_us"],
          value["p99_us"], value["x_floor_p99"], value["floor_faults_per_rt"], value["faults_per_rt"]
      }' >>"$results"
  done
done

printf "%-7s %-4s %-7s %10s %10s %8s %10s %10s %8s %8s %8s %8s\n" cpus run layout floor_p50 p50_us x_floor floor_p99 \
  p99_us x_p99 fl_sw sw fl_flt flt
awk '{printf "%-7s %-4s %-7s %10.2f %10.2f %8.2f %10.2f %10.2f %8.2f %8.2f %8.2f %8.3f %8.3f\n", $1, $2, $3, $4, $5, $6,
  $9, $10, $11, $7, $8, $12, $13}' "$results"
echo "min / median / max over $runs runs:"
for pair in "$cpu_a,$cpu_b" "$cpu_b,$cpu_b"; do
  for layout in io main queues; do
    for column in 4 5 6 9 10 11 8 13; do
      awk -v pair="$pair" -v layout="$layout" -v c="$column" '$1 == pair && $3 == layout {print $c}' "$results" |
        sort -g | awk '{v[NR] = $1} END {
          if (!NR) { printf "- - - "; exit }
          printf "%s %s %s ", v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR] }'
    done | awk -v pair="$pair" -v layout="$layout" '{
      printf "  cpus %-5s %-7s p50: floor %.2f/%.2f/%.2f us, ours %.2f/%.2f/%.2f us, x%.2f/%.2f/%.2f\n", pair, layout,
        $1, $2, $3, $4, $5, $6, $7, $8, $9
      printf "  %-18s p99: floor %.2f/%.2f/%.2f us, ours %.2f/%.2f/%.2f us, x%.2f/%.2f/%.2f\n", "", $10, $11, $12, $13,
        $14, $15, $16, $17, $18
      printf "  %-18s per round trip: %.2f switches, %.3f page faults (medians)\n", "", $20, $23 }'
  done
done
