/*
 * Times how a settings record travels through the service in one process: the text goes into
 * updateSettingsJSON, and the clock stops once the hand-driven scheduler has run out of work. The
 * service, its log and the simulated machine share that scheduler, so it is installed before they
 * are built and removed after they are gone. Time between records is simulated rather than waited
 * for.
 */
#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/SettingsRecord.h"
#include "tests/daemon/SimulatedMacFixture.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

QString settingsText(double limit) {
    return QString::fromUtf8(QJsonDocument(in_process_service::settingsRecord(limit)).toJson(QJsonDocument::Compact));
}

// From a settings record handed to the service to the SMC writes it causes (the limit on CHLS and
// BCLM), all in process against the simulated SMC. Reports the 99th percentile of single records.
void BM_SettingsRecordToSmcWrite(benchmark::State& state) {
    // Declared first and so destroyed last, after the service that was given a socket folder
    // inside it.
    QTemporaryDir root;
    qputenv("BRX_ROOT", root.path().toUtf8());
    platform::ManualScheduler scheduler;
    platform::Scheduler::setShared(&scheduler);
    {
        InProcessMac machine(scheduler);
        DaemonEnvironment e;
        e.scheduler = &scheduler;
        e.log = std::make_shared<ServiceLog>(scheduler);
        e.preferences = std::make_shared<platform::MemoryPreferences>();
        e.systemInfo = std::make_shared<platform::ProfileSystemInfo>();
        e.processRunner = std::make_shared<platform::FakeProcessRunner>();
        e.makeSmcClient = [&machine] { return machine.makeSmcClient(); };
        e.systemPower = machine.makeSystemPower();
        e.socketDir = root.filePath(QStringLiteral("run"));
        auto service = BrenmoralixDaemon::create(std::move(e));
        service->start();
        // Work queued by the start is drained here, so the first timed record does not pay for it.
        scheduler.runUntilIdle();

        // Alternating 85, 90, 85 means that no record repeats the limit of the one before it.
        const QString texts[] = {settingsText(85), settingsText(90)};
        std::vector<double> micros;
        std::size_t index = 0;
        for (auto _ : state) {
            state.PauseTiming();
            scheduler.advance(platform::seconds(3)); // outside the 2 s window: the full path
            state.ResumeTiming();
            // A clock of its own keeps one sample per record, which the percentiles need.
            const auto start = std::chrono::steady_clock::now();
            service->updateSettingsJSON(texts[index++ % 2]);
            scheduler.runUntilIdle();
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        if (machine.key("BCLM").isEmpty())
            state.SkipWithError("no limit was written");
        std::sort(micros.begin(), micros.end());
        if (!micros.empty()) {
            state.counters["p50_us"] = micros[micros.size() / 2];
            // With 2000 samples the index is 2000 * 99 / 100 = 1980; with one sample it is 0.
            state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
        }
        // The service ends inside this block, and what it leaves queued runs while the machine
        // still exists.
        service.reset();
        scheduler.runUntilIdle();
    }
    // The shared pointer refers to a local, so it must be cleared before the function returns.
    platform::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_SettingsRecordToSmcWrite)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
