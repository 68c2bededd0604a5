#pragma once

#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/daemon/ServiceLogLines.h"
#include "tests/daemon/SettingsRecord.h"
#include "tests/daemon/SimulatedMacFixture.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

// The whole service with its real components, against an in-process simulated Mac on the manual
// clock: the battery is read every 10 s as the service's reader would, and time moves only when a
// test moves it.
namespace in_process_service {

// The battery as the service's reader would see it: one reading of the simulated Mac every 10 s.
// The system's times to full and to empty are the test's to set (none by default).
class PolledBattery final : public BatteryReadings {
public:
    PolledBattery(platform::ManualScheduler& scheduler, platform::simmac::SimulatedMac& mac)
        : scheduler_(scheduler), mac_(mac) {}
    ~PolledBattery() override { poll_.cancel(); }

    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override {
        // A service started again takes over the readings.
        poll_.cancel();
        onUpdate_ = std::move(onUpdate);
        readNow();
        poll_ = scheduler_.repeating(platform::seconds(10), [this] {
            if (!paused)
                readNow();
        });
    }
    void readNow() {
        const QJsonObject state = mac_.stateJson();
        const QJsonObject battery = state.value("battery").toObject();
        SharedBatteryState reading;
        reading.percentage = wholePercents
                                 ? std::floor(battery.value("gauge").toObject().value("reportedPercent").toDouble())
                                 : battery.value("chargePercent").toDouble();
        reading.isCharging = battery.value("isCharging").toBool();
        reading.powerSource = state.value("adapter").toObject().value("attached").toBool() ? QStringLiteral("AC")
                                                                                           : QStringLiteral("Battery");
        reading.timeToFull = timeToFull;
        reading.timeToEmpty = timeToEmpty;
        if (onUpdate_)
            onUpdate_(reading);
    }

    qint64 timeToFull = -1;
    qint64 timeToEmpty = -1;
    // The reader's poll stands still (as over a sleep); readNow still reads.
    bool paused = false;
    // Readings in whole percents of the gauge, as a Mac's power sources give them.
    bool wholePercents = false;

private:
    platform::ManualScheduler& scheduler_;
    platform::simmac::SimulatedMac& mac_;
    std::function<void(const SharedBatteryState&)> onUpdate_;
    platform::WorkItem poll_;
};

// An Apple-silicon Mac on macOS 26.4 with the service on it.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { platform::Scheduler::setShared(&scheduler); }
    void TearDown() override {
        service.reset();
        scheduler.runUntilIdle();
        battery.reset();
        platform::Scheduler::setShared(nullptr);
        std::fclose(echo);
    }

    // What a test puts in place of the environment's defaults.
    virtual void configure(DaemonEnvironment& e) { (void)e; }

    void startService() {
        DaemonEnvironment e;
        e.scheduler = &scheduler;
        ServiceLog::Options logOptions;
        logOptions.echo = echo;
        e.log = std::make_shared<ServiceLog>(scheduler, logOptions);
        e.preferences = preferences;
        platform::MachineProfile system;
        system.appleSiliconFlag = 1;
        system.operatingSystemVersion = {26, 4, 0};
        e.systemInfo = std::make_shared<platform::ProfileSystemInfo>(system);
        e.processRunner = std::make_shared<platform::FakeProcessRunner>();
        InProcessMac* mac = &machine;
        e.makeSmcClient = [mac] { return mac->makeSmcClient(); };
        e.systemPower = machine.makeSystemPower();
        e.powerAssertions = std::make_shared<platform::power::MachinePowerAssertions>(machine.channel);
        e.batteryReadings = battery;
        e.socketDir = root.filePath(QStringLiteral("run"));
        configure(e);
        service = BrenmoralixDaemon::create(std::move(e));
        service->start(); // without a link to publish on it still holds the battery
        scheduler.runUntilIdle();
    }

    QStringList logLines() const { return serviceLogLines(); }

    // As the accepted application's record arrives on the main queue.
    void send(const QJsonObject& record) {
        service->components().ingestion().updateSettingsJSON(QString::fromUtf8(QJsonDocument(record).toJson()));
        scheduler.runUntilIdle();
    }
    // `hour`:`minute` local time, `day` days after 2026-12-14.
    static platform::WallTime localTime(int day, int hour, int minute) {
        const QDateTime local(QDate(2026, 12, 14).addDays(day), QTime(hour, minute));
        return platform::WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
    }
    // The hour of the manual clock's local time.
    int localHour() const {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.wallNow().time_since_epoch()).count();
        return QDateTime::fromMSecsSinceEpoch(ms).time().hour();
    }
    // At 20:00 on mains, the charge at `percent` and the battery running at `speed`: the service
    // started and sent `record` with adaptive mode on.
    void startAdaptiveEvening(double speed, double percent, QJsonObject record) {
        machine.mac.setSpeed(speed);
        machine.mac.setChargePercent(percent);
        machine.mac.setAdapterAttached(true);
        scheduler.setWallNow(localTime(0, 20, 0));
        startService();
        record["isAdaptiveModeEnabled"] = true;
        send(record);
    }
    bool inhibited() const { return machine.mac.stateJson()["battery"].toObject()["chargeInhibited"].toBool(); }
    double percent() const { return machine.mac.stateJson()["battery"].toObject()["chargePercent"].toDouble(); }
    // Runs the machine and the service until `done` holds, at most `limit` of simulated readings.
    bool runUntil(const std::function<bool()>& done, int readings = 2000) {
        for (int i = 0; i < readings; ++i) {
            if (done())
                return true;
            scheduler.advance(platform::seconds(10));
        }
        return done();
    }

    testsupport::TestRoot root;
    platform::ManualScheduler scheduler;
    std::FILE* echo = std::tmpfile();
    InProcessMac machine{scheduler};
    std::shared_ptr<platform::MemoryPreferences> preferences = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<PolledBattery> battery = std::make_shared<PolledBattery>(scheduler, machine.mac);
    std::shared_ptr<BrenmoralixDaemon> service;
};

} // namespace in_process_service
