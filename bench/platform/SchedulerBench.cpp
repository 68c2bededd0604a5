#include "platform/clock/ManualScheduler.h"

#include <benchmark/benchmark.h>

// Cost of scheduling and running one delayed task under the manual clock, which every timed test
// pays many times over.
static void BM_ManualSchedulerPostAndAdvance(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    int runs = 0;
    for (auto _ : state) {
        scheduler.postAfter(platform::milliseconds(500), [&runs] { ++runs; });
        scheduler.advance(platform::milliseconds(500));
    }
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_ManualSchedulerPostAndAdvance);
