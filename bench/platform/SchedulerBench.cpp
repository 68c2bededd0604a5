#include "platform/clock/IdleStack.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/clock/QtScheduler.h"

#include <benchmark/benchmark.h>

#include <alloca.h>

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

// One hand-off to a serial queue and back (`sync`) while its worker is there, and when every
// hand-off has to start a worker (a queue used less often than the idle time): what an on-demand
// thread costs the rare queue.
static void BM_SerialQueueSync(benchmark::State& state) {
    const bool workerKept = state.range(0) != 0;
    platform::QtScheduler scheduler(workerKept ? platform::QtScheduler::kQueueIdleTime : platform::Duration::zero());
    auto queue = scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.bench"));
    int runs = 0;
    for (auto _ : state)
        queue->sync([&runs] { ++runs; });
    benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_SerialQueueSync)->ArgName("worker_kept")->Arg(1)->Arg(0);

// Giving back the stack below an idle thread, as each thread does before it blocks: with nothing
// to give back (the usual wait), and after 64 KiB of deep work (the cost of the call and of the
// faults that bring the pages back).
[[gnu::noinline]] static void dirtyStack(std::size_t bytes) {
    char* deep = static_cast<char*>(alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096)
        deep[i] = 1;
    benchmark::DoNotOptimize(deep);
}

static void BM_ReleaseIdleStack(benchmark::State& state) {
    const auto deepBytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        if (deepBytes > 0)
            dirtyStack(deepBytes);
        platform::releaseIdleStack();
    }
}
BENCHMARK(BM_ReleaseIdleStack)->ArgName("deep_bytes")->Arg(0)->Arg(64 * 1024);
