/*
 * Times tier::applyThresholdLogic on a recording service in three situations: a pass that changes
 * nothing, a pass that stops charging, and a pass that follows an adaptive-mode evaluation. The
 * battery reading is set once before each loop, so the iterations decide on the same input. The
 * third case wires a real AdaptiveMode to its collaborators by hand. Its evaluation works on the
 * idle requests and the settings, while the tier pass works on the separate recording service, so
 * the two costs add up without one feeding the other.
 */
#include "tests/daemon/BareCalibrationCycle.h"
#include "tests/daemon/RecordingChargeService.h"

#include <benchmark/benchmark.h>

namespace {

// One pass that reaches the default tier and decides to leave charging as it is: the whole
// decision path without any hardware call.
void BM_TierPassWithoutActuation(benchmark::State& state) {
    RecordingChargeService service;
    service.reading(78.5, false);
    // One untimed pass first, so that whatever a first decision changes in the service is already
    // in place when timing begins.
    tier::applyThresholdLogic(service);
    for (auto _ : state) {
        tier::applyThresholdLogic(service);
        // Uses the result of the pass, so the compiler cannot drop the work as unused.
        benchmark::DoNotOptimize(service.activeTier);
    }
    // The list is not cleared in the loop, so a single actuation in any pass, the untimed one
    // included, marks the run as failed.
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
        // Emptied after each pass so that the list does not grow with the iteration count; the
        // clearing is part of the measured time.
        service.actuations.clear();
    }
}
BENCHMARK(BM_TierPassStoppingAtTheLimit);

} // namespace

#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"

namespace {

// Adaptive mode's evaluation in its steady state (the profile already in force, so it changes
// nothing) followed by the tier pass: what each enforcement tick costs while adaptive mode is on.
class IdleRequests final : public ChargeRequests {
public:
    // Filled in by the benchmark before the loop and handed out by reference through record(), so
    // the evaluation reads these values directly.
    KXBatteryState state;
    void applyThresholdLogic() override {}
    void performHardwareActuation(bool) override {}
    void syncBCLMToHardware() override {}
    bool needsHardwareOverrideDisabled() const override { return false; }
    void rebuildRecord() override {}
    void publishRecord() override {}
    void showAutomationSettings() override {}
    const KXBatteryState& record() const override { return state; }
    ChargeModes chargeModes() const override { return {}; }
    // Calls done before returning, with an empty optional, so a caller's follow-up runs inside
    // this call and needs no turn of the scheduler.
    void writeFirmwareLimit(std::uint8_t, std::function<void(std::optional<QString>)> done) override {
        done(std::nullopt);
    }
};

void BM_AdaptiveEvaluationAndTierPass(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    platform::Scheduler::setShared(&scheduler);
    ServiceLog::Options options;
    options.directory = QStringLiteral("/nonexistent-brx-bench");
    // Echoed lines go to the null device, which keeps terminal output out of the figures.
    std::FILE* sink = std::fopen("/dev/null", "w");
    options.echo = sink;
    ServiceLog log(scheduler, options);
    ServiceNotices notices;
    IdleRequests requests;
    requests.state.powerSource = QStringLiteral("AC");
    requests.state.thermalState = QStringLiteral("Nominal");
    SettingsInForce settings;
    settings.amend([](ChargeSettings& s) { s.isAdaptiveModeEnabled = true; });
    // The manager gets a null client, so no simulated machine has to be built for this benchmark.
    SMCQueue smc(scheduler, std::make_shared<SMCManager>(nullptr));
    platform::power::RefusedPowerAssertions assertions;
    platform::ProfileSystemInfo systemInfo;
    // Held until the function ends, so the token behind the lifetime given to the sailing object
    // outlasts the loop.
    auto alive = std::make_shared<int>(0);
    // Built before the adaptive mode, which takes it as a collaborator. Its two callbacks are
    // fixed: no calibration is running, and there is no battery reading to be had.
    SailingDischarge sailing({.scheduler = scheduler,
                              .log = log,
                              .notices = notices,
                              .charge = requests,
                              .smcQueue = smc,
                              .assertions = assertions,
                              .systemInfo = systemInfo,
                              .calibrationRunning = [] { return false; },
                              .lifetime = ServiceLifetime(alive),
                              .readBattery = [] { return std::optional<BatteryHardwareReading>(); }});
    platform::MemoryPreferences preferences;
    BareCalibrationCycle calibration(scheduler, log, preferences, notices, settings, requests);
    AdaptiveMode adaptive({.scheduler = scheduler,
                           .log = log,
                           .notices = notices,
                           .settings = settings,
                           .charge = requests,
                           .sailing = sailing,
                           .calibration = calibration.cycle,
                           .preferences = preferences});
    // The first evaluation is the one that may bring the profile into force; done here, it leaves
    // the loop with the steady state only.
    adaptive.evaluate();
    RecordingChargeService service;
    service.reading(78.5, false);
    tier::applyThresholdLogic(service);
    for (auto _ : state) {
        adaptive.evaluate();
        tier::applyThresholdLogic(service);
        benchmark::DoNotOptimize(service.activeTier);
    }
    std::fclose(sink);
    // Cleared while the local scheduler still exists, so that code run later in the same process
    // does not find a dangling pointer.
    platform::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_AdaptiveEvaluationAndTierPass);

} // namespace
