#include "tests/daemon/RecordingChargeService.h"

#include <benchmark/benchmark.h>

namespace {

// One pass that reaches the default tier and decides to leave charging as it is: the whole
// decision path without any hardware call.
void BM_TierPassWithoutActuation(benchmark::State& state) {
    RecordingChargeService service;
    service.reading(78.5, false);
    tier::applyThresholdLogic(service);
    for (auto _ : state) {
        tier::applyThresholdLogic(service);
        benchmark::DoNotOptimize(service.activeTier);
    }
    if (!service.actuations.empty())
        state.SkipWithError("the pass actuated");
}
BENCHMARK(BM_TierPassWithoutActuation);

// A pass that decides to stop charging at the limit (the hardware call itself is recorded only).
void BM_TierPassStoppingAtTheLimit(benchmark::State& state) {
    RecordingChargeService service;
    service.reading(80, false);
    service.notifyOnLimit = false;
    for (auto _ : state) {
        tier::applyThresholdLogic(service);
        service.actuations.clear();
    }
}
BENCHMARK(BM_TierPassStoppingAtTheLimit);

} // namespace
