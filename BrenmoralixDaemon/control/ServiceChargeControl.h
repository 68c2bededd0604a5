#pragma once

#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/control/ServiceSeams.h"
#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"

#include <memory>

class ChargeControlHost;

// The charge control of the running service: state assembly, the tier engine with its SMC
// actuation, and settings ingestion, plugged into the service object's seams. One instance
// belongs to one service object. The neighbouring features that are built elsewhere (macOS's own
// limit and its overrides, discharge and sailing, calibration, adaptive mode, forecasting) are
// reached through their seams and answer as an idle system would until they exist.
class ServiceChargeControl final : public ChargeControl, public SettingsIngestion, public StateAssembly {
public:
    ServiceChargeControl();
    ~ServiceChargeControl() override;

    // Installs one instance in all three seams of `environment`.
    static void install(DaemonEnvironment& environment);

    // StateAssembly
    void updateInternalState(BrenmoralixDaemon& service, const ReadingUpdate& update) override;
    // ChargeControl
    void applyThresholdLogic(BrenmoralixDaemon& service) override;
    void performHardwareActuation(BrenmoralixDaemon& service, bool shouldCharge) override;
    void syncBCLMToHardware(BrenmoralixDaemon& service) override;
    bool needsHardwareOverrideDisabled(BrenmoralixDaemon& service) override;
    void toggleCharging(BrenmoralixDaemon& service, BoolReply reply) override;
    // SettingsIngestion
    void updateSettingsJSON(BrenmoralixDaemon& service, const QString& json) override;

    // The engine's view of `service` (created on first use).
    ChargeControlHost& host(BrenmoralixDaemon& service);
    // What the forecasting and calibration-need engines answer; idle until they are built.
    void setInsight(std::shared_ptr<BatteryInsight> insight) { insight_ = std::move(insight); }
    BatteryInsight& insight() { return *insight_; }

private:
    std::shared_ptr<ChargeControlHost> host_;
    std::shared_ptr<BatteryInsight> insight_;
};

// The service as the charge-control code sees it: the service object's fields by reference, the
// state only charge control keeps, and the calls it makes, each routed to the service object or
// to the seam of the feature that owns it.
class ChargeControlHost {
public:
    // A weak handle for work that runs later: it yields the host only while the service lives.
    class Weak {
    public:
        Weak() = default;
        Weak(std::weak_ptr<BrenmoralixDaemon> service, ChargeControlHost* host)
            : service_(std::move(service)), host_(host) {}
        std::shared_ptr<ChargeControlHost> lock() const {
            const auto service = service_.lock();
            return service ? std::shared_ptr<ChargeControlHost>(service, host_) : nullptr;
        }

    private:
        std::weak_ptr<BrenmoralixDaemon> service_;
        ChargeControlHost* host_ = nullptr;
    };

    ChargeControlHost(BrenmoralixDaemon& service, ServiceChargeControl& control);

    BrenmoralixDaemon& service;

    // --- the service object's fields ---
    KXBatteryState& batteryState;
    double& customChargeLimit;
    double& customHysteresis;
    bool& isTemporaryOverride;
    bool& isStorageModeEnabled;
    bool& isAppleRecommendedMode;
    bool& isSailingModeActive;
    double& sailingLimit;
    double& sailingHysteresis;
    SailingState& sailingState;
    double& lowBatteryLimit;
    std::optional<std::int64_t>& lastLowBatteryNotifiedTier;
    bool& hasNotifiedLowBatteryApproaching;
    bool& smartContextEnabled;
    bool& forceAdvancedControl;
    bool& notifyOnLimit;
    bool& notifyOnHeat;
    bool& notifyOnCycle;
    bool& notifyOnPowerChange;
    bool& notifyOnLowBattery;
    bool& isDischargeActive;
    double& dischargeTarget;
    std::optional<platform::WallTime>& dischargeStartTime;
    CalibrationPhase& calibrationPhase;
    double& calibrationSavedLimit;
    bool& calibrationGuardFired;
    bool& calibrationThermalPausedNotified;
    bool& isPrecisionHoldActive;
    std::optional<std::uint8_t>& cachedNativeLimit;
    int& precisionHoldOvershootCount;
    int& precisionHoldStabilizeCount;
    std::optional<platform::MonotonicTime>& precisionHoldCooldownEnd;
    platform::MonotonicTime& lastNativeLimitWriteTime;
    QString& activeTier;
    bool& isApplyingThreshold;
    bool& isAdaptiveModeEnabled;
    bool& magsafeLEDEnabled;
    bool& stopChargingOnSleep;
    std::optional<CalibrationAutomationSettings>& calibrationAutomationSettings;
    std::optional<TravelAutomationSettings>& travelAutomationSettings;

    // --- kept by charge control ---
    std::vector<ScheduleRule> scheduleRules;
    std::optional<platform::MonotonicTime> lastSettingsUpdateTime;
    platform::WorkItem pendingSyncWorkItem;
    platform::MonotonicTime lastCalibNeedEvalTime;
    double calibrationStartPercentage = 0;
    bool calibrationRecommended = false;
    bool calibrationUrgent = false;
    double calibrationNeedScore = 0;
    QStringList calibrationNeedReasons;
    std::optional<platform::WallTime> calibrationPhaseEndTime;
    QString calibrationPauseReason;
    bool calibrationPowerLossNotified = false;
    BatteryIntelligenceReport intelligenceReport;
    QString cachedPowerDrainJSON;
    // The last value written to CHLS; none when unknown.
    std::optional<std::uint8_t> lastCHLSWritten;

    // --- calls ---
    Weak weak_from_this() { return Weak(service.weak_from_this(), this); }
    void logEvent(const QString& line) { service.logEvent(line); }
    platform::Scheduler& scheduler() { return service.scheduler(); }
    platform::MonotonicTime monotonicNow() { return service.scheduler().monotonicNow(); }
    platform::WallTime wallNow() { return service.scheduler().wallNow(); }
    platform::Preferences& preferences() { return service.preferences(); }
    const platform::SystemInfo& systemInfo() { return service.systemInfo(); }
    SMCQueue& smcQueue() { return service.smcQueue(); }
    bool isTahoeFirmware() const { return service.isTahoeFirmware(); }
    bool isCHLSAvailable() const { return service.isCHLSAvailable(); }
    NativeChargeLimitProvider& nativeLimitManager() { return service.nativeLimitManager(); }
    ServiceNotices& notices() { return service.notificationManager(); }
    CalendarContext& calendarContext() { return service.calendarContext(); }
    BatteryInsight& insight() { return control_.insight(); }
    void notifyClients() { service.notifyClients(); }

    bool forceSmartSystemMode() const;
    // macOS's own limit can be followed: macOS 26.4 or later on Apple silicon.
    bool supportsSmartSystemMode() const;

    void rebuildState() { service.updateInternalState(ReadingUpdate{}); }
    void applyThresholdLogic() { tier::applyThresholdLogic(*this); }
    void smcActuationAttempt(bool shouldCharge, int attempt, double delay) {
        actuation::smcActuationAttempt(*this, shouldCharge, attempt, delay);
    }
    void syncBCLMToHardware() { actuation::syncBCLMToHardware(*this); }
    bool needsHardwareOverrideDisabled() { return ::needsHardwareOverrideDisabled(tier::chargeModes(*this)); }

    // Routed to the seams of the features that own them.
    void reCheckHardwareOverrides() { service.chargeControl().reCheckHardwareOverrides(service); }
    void disableHardwareOverrides() { service.chargeControl().disableHardwareOverrides(service); }
    void restoreHardwareOverrides() { service.chargeControl().restoreHardwareOverrides(service); }
    bool isNativeChargeLimitActive() { return service.chargeControl().isNativeChargeLimitActive(service); }
    std::optional<int> readBattlimit() { return service.nativeLimitManager().readBattlimit(); }
    NativeChargeLimitProvider::OverrideInfo readOverrideInfo() {
        return service.nativeLimitManager().readOverrideInfo();
    }
    std::optional<TravelChargePlan> activeChargePlan() { return service.travelPlanning().activeChargePlan(); }
    void markCharging(const TravelChargePlan& plan) { service.travelPlanning().markCharging(plan); }
    std::optional<double> calendarOverrideLimit() { return service.calendarContext().calendarOverrideLimit(); }
    void saveTravelAutomationSettings(const TravelAutomationSettings& settings) {
        service.saveTravelAutomationSettings(settings);
    }
    std::vector<KXHistorySnapshot> history() { return service.analyticsStore().getHistory(); }
    void recordHistory(double percentage, const QString& thermalState, bool isCharging, double health,
                       double temperature) {
        service.analyticsStore().record(percentage, thermalState, isCharging, health, temperature);
    }

    // Neighbours not built yet, in their idle form.
    // Keeps the calibration automation settings and shows them in the state record.
    void saveAutomationSettings(const CalibrationAutomationSettings& settings);
    // Without adaptive mode the plain engine keeps the limit.
    void evaluateAdaptiveMode() { applyThresholdLogic(); }
    void releaseDischargeAssertion() {}
    void runCalibrationStep() {}
    void activatePrecisionHold() {}
    void deactivatePrecisionHold() {}

private:
    ServiceChargeControl& control_;
};
