#pragma once

#include "BrenmoralixDaemon/adapters/CalendarContext.h"
#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/AdaptiveMode.h"
#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/CalibrationNeed.h"
#include "BrenmoralixDaemon/control/ChargeControl.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/EnforcementTimer.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "BrenmoralixDaemon/control/TravelAutomation.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "platform/clock/Scheduler.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/process/ProcessRunner.h"
#include "platform/sysinfo/SystemInfo.h"

#include <functional>
#include <memory>

// The service's components, built once in dependency order and wired to each other: the settings
// in force, the owners of the modes, the charge control, settings ingestion. Each is given at
// construction only the collaborators it needs.
//
// The owners of the modes are built before the charge control (it reads them), yet some of them
// must ask the charge control for a decision or an actuation: they are given its face,
// ChargeRequests, which this set answers by handing each call to the charge control once it
// exists. Nothing calls a component before the whole set is built.
class ServiceComponents final : private ChargeRequests {
public:
    // Tests may put stand-ins in place of two components; each is given the links the real one
    // would get.
    struct StandIns {
        std::function<std::unique_ptr<ChargeControl>(const ChargeControl::Links&)> chargeControl;
        std::function<std::unique_ptr<NativeLimitObserver>(const NativeLimitObserver::Links&)> nativeLimitObserver;
    };

    // What the set is built from: the service's collaborators, owned by the service object.
    struct Collaborators {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        SMCQueue& smcQueue;
        platform::Preferences& preferences;
        const platform::SystemInfo& systemInfo;
        platform::ProcessRunner& processRunner;
        // pmset's readings (the custom settings, the assertion listing).
        platform::pmset::PmsetReadings& pmset;
        ServiceNotices& notices;
        BatteryHistory& history;
        BatteryInsight& insight;
        const SmartBattery& battery;
        TravelPlanning& travelPlanning;
        PowerDrainTelemetry& powerDrain;
        CalendarContext& calendar;
        NativeChargeLimitProvider& provider;
        platform::power::PowerAssertions& powerAssertions;
        // Pushes the record to every client.
        std::function<void(const KXBatteryState&)> publish;
        // Sends a calibration run's progress (phase, percentage, minutes left) to every client.
        std::function<void(const QString&, double, qint64)> calibrationProgress;
        ServiceLifetime lifetime;
        platform::power::DistributedNotifications& notifications;
        platform::FolderWatch& folderWatch;
        platform::power::ConsoleUser& consoleUser;
        StandIns standIns;
    };

    // `followSettings` is told the settings each time they come into force.
    ServiceComponents(Collaborators collaborators, ChargeSettings initialSettings,
                      SettingsInForce::Follower followSettings = {});
    ~ServiceComponents() override;
    ServiceComponents(const ServiceComponents&) = delete;
    ServiceComponents& operator=(const ServiceComponents&) = delete;

    SettingsInForce& settings() { return settings_; }
    const SettingsInForce& settings() const { return settings_; }
    NativeLimitObserver& nativeLimit() { return *nativeLimit_; }
    SailingDischarge& sailing() { return *sailing_; }
    CalibrationCycle& calibration() { return *calibration_; }
    const CalibrationCycle& calibration() const { return *calibration_; }
    CalibrationNeed& calibrationNeed() { return *need_; }
    AdaptiveMode& adaptive() { return *adaptive_; }
    EnforcementTimer& enforcement() { return *enforcement_; }
    TravelAutomation& travel() { return *travel_; }
    const TravelAutomation& travel() const { return *travel_; }
    ChargeControl& charge() { return *charge_; }
    const ChargeControl& charge() const { return *charge_; }
    SettingsIngestion& ingestion() { return *ingestion_; }

private:
    void makeModeOwners(const Collaborators& c);
    void makePass(const Collaborators& c);
    static std::optional<double> batteryTemperature(const SmartBattery& battery);

    // ChargeRequests, handed to the charge control.
    void applyThresholdLogic() override { charge_->applyThresholdLogic(); }
    void performHardwareActuation(bool shouldCharge) override { charge_->performHardwareActuation(shouldCharge); }
    void syncBCLMToHardware() override { charge_->syncBCLMToHardware(); }
    bool needsHardwareOverrideDisabled() const override { return charge_->needsHardwareOverrideDisabled(); }
    void rebuildRecord() override { charge_->rebuildRecord(); }
    void publishRecord() override { charge_->publishRecord(); }
    void showAutomationSettings() override { charge_->showAutomationSettings(); }
    const KXBatteryState& record() const override { return charge_->record(); }
    ChargeModes chargeModes() const override { return charge_->chargeModes(); }
    void writeFirmwareLimit(std::uint8_t value, std::function<void(std::optional<QString>)> done) override {
        charge_->writeFirmwareLimit(value, std::move(done));
    }

    SettingsInForce settings_;
    std::unique_ptr<NativeLimitObserver> nativeLimit_;
    std::unique_ptr<SailingDischarge> sailing_;
    std::unique_ptr<CalibrationCycle> calibration_;
    std::unique_ptr<CalibrationNeed> need_;
    std::unique_ptr<AdaptiveMode> adaptive_;
    std::unique_ptr<EnforcementTimer> enforcement_;
    std::unique_ptr<TravelAutomation> travel_;
    std::unique_ptr<ChargeControl> charge_;
    std::unique_ptr<SettingsIngestion> ingestion_;
};
