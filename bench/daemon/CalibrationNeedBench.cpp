#include "BrenmoralixDaemon/control/CalibrationNeed.h"
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"
#include "core/contract/DateForms.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/power/MachinePower.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/daemon/BareCalibrationCycle.h"
#include "tests/daemon/RecordedRequests.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

using namespace std::chrono_literals;

// The service's calibration-need evaluation every 300 s, against a simulated Mac in this process
// (its registry entry and power sources read through the machine layers), with a capacity log of a
// full week: at one reading per evaluation the log holds its limit of 200 readings. The wall clock
// moves 300 s per evaluation without running the machine's own timers.
struct NeedBench {
    NeedBench() {
        platform::Scheduler::setShared(&scheduler);
        options.directory = QStringLiteral("/nonexistent-brx-bench");
        options.echo = sink;
        log = std::make_unique<ServiceLog>(scheduler, options);
        scheduler.setWallNow(platform::WallTime(std::chrono::seconds(1'800'000'000)));
        mac.setGaugeDrift(6);
        requests.state.percentage = 62;
        need = std::make_unique<CalibrationNeed>(CalibrationNeed::Links{.scheduler = scheduler,
                                                                        .log = *log,
                                                                        .preferences = preferences,
                                                                        .battery = battery,
                                                                        .charge = requests,
                                                                        .calibration = calibration});
        for (int i = 0; i < CalibrationNeed::kCapacityLogLimit; ++i)
            evaluate();
    }
    ~NeedBench() {
        std::fclose(sink);
        platform::Scheduler::setShared(nullptr);
    }
    void evaluate() {
        scheduler.setWallNow(scheduler.wallNow() + 300s);
        need->evaluateCalibrationNeed();
    }

    platform::ManualScheduler scheduler;
    std::FILE* sink = std::fopen("/dev/null", "w");
    ServiceLog::Options options;
    std::unique_ptr<ServiceLog> log;
    platform::MemoryPreferences preferences;
    platform::simmac::SimulatedMac mac{*platform::simmac::SimulatedMacProfile::named(QStringLiteral("apple-silicon")),
                                       scheduler};
    std::shared_ptr<platform::simmac::InProcessChannel> channel =
        std::make_shared<platform::simmac::InProcessChannel>(mac, scheduler);
    SmartBattery battery{std::make_shared<platform::power::MachineBatteryRegistry>(channel),
                         std::make_shared<platform::power::MachinePowerSources>(channel)};
    ServiceNotices notices;
    SettingsInForce settings;
    RecordedRequests requests;
    BareCalibrationCycle bare{scheduler, *log, preferences, notices, settings, requests};
    CalibrationCycle& calibration = bare.cycle;
    std::unique_ptr<CalibrationNeed> need;
};

void BM_CalibrationNeedWithAWeekOfCapacityLog(benchmark::State& state) {
    NeedBench bench;
    for (auto _ : state)
        bench.evaluate();
    if (bench.need->computeFCCDrift().value_or(0) < 0)
        state.SkipWithError("no drift");
    state.counters["logReadings"] = double(CalibrationNeed::kCapacityLogLimit);
}
BENCHMARK(BM_CalibrationNeedWithAWeekOfCapacityLog);

// The same evaluation followed by the intelligence pass the service runs with it: the cycle count
// recorded (28 days of readings kept), the forecast over a history of 1000 samples, the stress and
// the window.
void BM_NeedAndIntelligencePass(benchmark::State& state) {
    NeedBench bench;
    BatteryIntelligenceEngine engine(bench.scheduler, bench.preferences, nullptr);
    std::vector<KXHistorySnapshot> history;
    for (int i = 0; i < 1000; ++i) {
        KXHistorySnapshot s;
        s.timestamp = bench.scheduler.wallNow() - std::chrono::hours(2 * (1000 - i));
        s.health = 95 - i * 0.002;
        history.push_back(s);
    }
    // 28 days of readings every 300 s, as the service leaves them.
    QJsonArray cycles;
    for (int i = 8064; i > 0; --i)
        cycles.append(QJsonObject{
            {"date", contract::dates::secondsSince2001(bench.scheduler.wallNow() - std::chrono::seconds(300 * i))},
            {"count", 300 - i / 300}});
    bench.preferences.setBytes(BatteryIntelligenceEngine::kCycleHistoryKey,
                               QJsonDocument(cycles).toJson(QJsonDocument::Compact));
    for (auto _ : state) {
        bench.evaluate();
        engine.recordCycleCount(300);
        benchmark::DoNotOptimize(engine.forecastHealth(history));
        benchmark::DoNotOptimize(engine.cyclesPerWeek());
        benchmark::DoNotOptimize(engine.decayedThermalStress());
        benchmark::DoNotOptimize(engine.opportunityWindow(bench.requests.state, true));
    }
}
BENCHMARK(BM_NeedAndIntelligencePass);

} // namespace
