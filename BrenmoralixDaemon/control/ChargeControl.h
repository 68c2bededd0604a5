#pragma once

#include "BrenmoralixDaemon/adapters/CalendarContext.h"
#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/CalibrationNeed.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/EnforcementTimer.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "BrenmoralixDaemon/control/TierEngine.h"
#include "BrenmoralixDaemon/control/TravelAutomation.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysinfo/SystemInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The charge control: the state record and its assembly, the tier engine and the SMC actuation.
// It owns the record, the tier pass's bookkeeping and the memory of the last firmware limit
// written; it reads the settings in force and the modes from the components that own them, and
// hands the pass's outcome back to those owners. Main queue.
class ChargeControl : public ChargeRequests {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        SMCQueue& smcQueue;
        platform::Preferences& preferences;
        const platform::SystemInfo& systemInfo;
        ServiceNotices& notices;
        BatteryHistory& history;
        BatteryInsight& insight;
        TravelPlanning& travelPlanning;
        CalendarContext& calendar;
        NativeChargeLimitProvider& provider;
        SettingsInForce& settings;
        NativeLimitObserver& nativeLimit;
        SailingDischarge& sailing;
        CalibrationCycle& calibration;
        CalibrationNeed& calibrationNeed;
        const SmartBattery& battery;
        const EnforcementTimer& enforcement;
        const TravelAutomation& travel;
        // Pushes the record to every client.
        std::function<void(const KXBatteryState&)> publish;
        ServiceLifetime lifetime;
    };

    explicit ChargeControl(Links links);
    ~ChargeControl() override;
    ChargeControl(const ChargeControl&) = delete;
    ChargeControl& operator=(const ChargeControl&) = delete;

    // The record the service starts with, before the first reading.
    static KXBatteryState initialRecord();

    // ChargeRequests
    void applyThresholdLogic() override;
    void performHardwareActuation(bool shouldCharge) override;
    // Writes the last charge decision again (an SMC that was away may have missed it or lost it);
    // nothing before the first decision.
    void reapplyLastDecision();
    void syncBCLMToHardware() override;
    bool needsHardwareOverrideDisabled() const override;
    // The limit the battery holds, as the SMC queue last found it, into the record.
    void showLimitInForce(const std::optional<platform::smc::LimitInForce>& held);
    // The machine offers no charge control: its battery is only read, and no decision is written.
    bool readsOnly() const { return links_.smcQueue.firmware().readsOnly; }
    void rebuildRecord() override;
    void publishRecord() override;
    void showAutomationSettings() override;
    const KXBatteryState& record() const override { return record_; }
    ChargeModes chargeModes() const override;
    void writeFirmwareLimit(std::uint8_t value, std::function<void(std::optional<QString>)> done) override;

    // Every reading and thermal change.
    virtual void updateInternalState(const ReadingUpdate& update);
    // The manual toggle: flips the record's charging flag and lets the engine decide.
    void toggleCharging(BoolReply reply);

    // For settings ingestion: a new limit's firmware key, and the record's settings fields.
    void pushFirmwareLimit(std::uint8_t value);
    void refreshSettingsInRecord();

    // "Pause charging during sleep": from the sleep notice until wake, charging stays off whatever a
    // pass in between would decide (readings go on while the machine sleeps).
    void setSleepPause(bool paused) { sleepPaused_ = paused; }
    bool isSleepPaused() const { return sleepPaused_; }

    const QString& activeTier() const { return memory_.activeTier; }

protected:
    const Links& links() const { return links_; }

private:
    class Host;

    Links links_;
    KXBatteryState record_;
    tier::Memory memory_;
    bool passRunning_ = false;
    bool sleepPaused_ = false;
    // The readings taken so far, and how many had been taken when the service's own last change (a
    // charging switch written, a limit in force lowered) was in force: the override guard judges
    // only a later reading, and none before the service's first decision.
    std::uint64_t readings_ = 0;
    std::optional<std::uint64_t> ownChangeInForceAt_;
    // Own changes queued to the SMC and not yet known to be in force.
    int ownChangesLanding_ = 0;
    // The limit in force at the last pass, to see the service lower it.
    std::optional<std::uint8_t> lastEffectiveLimit_;
    // The charging decision last sent to the SMC.
    std::optional<bool> lastDecision_;
    // Whether the last pass saw a travel plan's charge window open.
    bool travelWindowWasOpen_ = false;
    assembly::Memory assemblyMemory_;
    std::unique_ptr<Host> host_;
};
