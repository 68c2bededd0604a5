#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/SimulatedMacFixture.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <cstdio>

namespace {

// Readings handed to the service by the benchmark, as its reader would hand them over.
class FedBattery final : public BatteryReadings {
public:
    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override {
        onUpdate_ = std::move(onUpdate);
    }
    void feed(double percentage, bool charging) {
        SharedBatteryState reading;
        reading.percentage = percentage;
        reading.isCharging = charging;
        reading.powerSource = QStringLiteral("AC");
        if (onUpdate_)
            onUpdate_(reading);
    }

private:
    std::function<void(const SharedBatteryState&)> onUpdate_;
};

// One pass of the service while a calibration discharges on mains: a battery reading rebuilds the
// record (with the minutes left), runs the tier pass and its calibration step, and pushes the
// record. All in process against the simulated SMC of an Apple-silicon Mac.
void BM_CalibrationPassWhileDischarging(benchmark::State& state) {
    QTemporaryDir root;
    qputenv("BRX_ROOT", root.path().toUtf8());
    platform::ManualScheduler scheduler;
    platform::Scheduler::setShared(&scheduler);
    std::FILE* sink = std::fopen("/dev/null", "w");
    {
        InProcessMac machine(scheduler);
        machine.mac.setSpeed(0);
        auto battery = std::make_shared<FedBattery>();
        DaemonEnvironment e;
        e.scheduler = &scheduler;
        ServiceLog::Options options;
        options.directory = root.filePath(QStringLiteral("logs"));
        options.echo = sink;
        e.log = std::make_shared<ServiceLog>(scheduler, options);
        e.preferences = std::make_shared<platform::MemoryPreferences>();
        platform::MachineProfile system;
        system.appleSiliconFlag = 1;
        e.systemInfo = std::make_shared<platform::ProfileSystemInfo>(system);
        e.processRunner = std::make_shared<platform::FakeProcessRunner>();
        e.makeSmcClient = [&machine] { return machine.makeSmcClient(); };
        e.systemPower = machine.makeSystemPower();
        e.powerAssertions = std::make_shared<platform::power::MachinePowerAssertions>(machine.channel);
        e.batteryReadings = battery;
        e.socketDir = root.filePath(QStringLiteral("run"));
        auto service = BrenmoralixDaemon::create(std::move(e));
        service->start();
        battery->feed(70, true);
        scheduler.runUntilIdle();
        service->components().calibration().startCalibration([](bool, const std::optional<QString>&) {});
        battery->feed(99, true); // Phase 1 is complete: the discharge begins
        scheduler.runUntilIdle();
        if (service->components().calibration().status().phase != CalibrationPhase::dischargingToLow)
            state.SkipWithError("the run did not reach its discharge");

        double percentage = 60;
        for (auto _ : state) {
            percentage = percentage > 20 ? percentage - 0.01 : 60;
            battery->feed(percentage, false);
            scheduler.runUntilIdle();
        }
        service.reset();
        scheduler.runUntilIdle();
    }
    std::fclose(sink);
    platform::Scheduler::setShared(nullptr);
}
BENCHMARK(BM_CalibrationPassWhileDischarging)->Unit(benchmark::kMicrosecond);

} // namespace
