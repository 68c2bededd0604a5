#pragma once

#include "core/contract/BatteryDataSource.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/DaemonClientProtocol.h"
#include "core/contract/PowerDrainModels.h"
#include "core/contract/SharedBatteryState.h"
#include "core/model/BatteryLiveState.h"
#include "core/model/ModelCollaborators.h"
#include "core/model/ModelEnums.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

Q_DECLARE_METATYPE(CalibrationPhase)

// What the model works with besides the service client and the battery reader. Anything left
// empty gets its default: the shared scheduler, an in-memory preference domain (the application
// passes its own domain, which one object per process owns), the notification manager's reminder,
// and quiet collaborators for the parts that have none yet.
struct BatteryModelCollaborators {
    platform::Scheduler* scheduler = nullptr;
    std::shared_ptr<platform::Preferences> preferences; // the application's own domain
    std::shared_ptr<CalibrationReminders> reminders;
    std::shared_ptr<ModelNotices> notices;
    std::shared_ptr<ModelFleetLink> fleet;
    std::shared_ptr<ModelScheduleRules> scheduleRules;
};

// The application's one observable model of every setting and reading. The views bind to its
// properties; it reaches the service only through its `DaemonClientProtocol`. Every write of a
// property announces a change, also of an equal value, and runs the property's change handler.
// Main thread only: callbacks from the service and the battery reader hop to the main queue first
// and hold the model weakly.
class BatteryModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(BatteryLiveState* live READ live CONSTANT)
    Q_PROPERTY(bool isAppleRecommendedModeEnabled READ isAppleRecommendedModeEnabled WRITE
                   setIsAppleRecommendedModeEnabled NOTIFY isAppleRecommendedModeEnabledChanged)
    Q_PROPERTY(bool isTemporaryOverrideEnabled READ isTemporaryOverrideEnabled WRITE setIsTemporaryOverrideEnabled
                   NOTIFY isTemporaryOverrideEnabledChanged)
    Q_PROPERTY(bool isSimulationModeEnabled READ isSimulationModeEnabled WRITE setIsSimulationModeEnabled NOTIFY
                   isSimulationModeEnabledChanged)
    Q_PROPERTY(bool isDaemonConnected READ isDaemonConnected WRITE setIsDaemonConnected NOTIFY isDaemonConnectedChanged)
    Q_PROPERTY(bool isRefreshing READ isRefreshing WRITE setIsRefreshing NOTIFY isRefreshingChanged)
    Q_PROPERTY(
        double customChargeLimit READ customChargeLimit WRITE setCustomChargeLimit NOTIFY customChargeLimitChanged)
    Q_PROPERTY(ModelEnums::SailingBandMode sailingBandMode READ sailingBandMode WRITE setSailingBandMode NOTIFY
                   sailingBandModeChanged)
    Q_PROPERTY(double customHysteresis READ customHysteresis WRITE setCustomHysteresis NOTIFY customHysteresisChanged)
    Q_PROPERTY(bool isStorageModeEnabled READ isStorageModeEnabled WRITE setIsStorageModeEnabled NOTIFY
                   isStorageModeEnabledChanged)
    Q_PROPERTY(QVariantList history READ historyForViews NOTIFY historyChanged)
    Q_PROPERTY(bool isDischargeActive READ isDischargeActive WRITE setIsDischargeActive NOTIFY isDischargeActiveChanged)
    Q_PROPERTY(double dischargeTarget READ dischargeTarget WRITE setDischargeTarget NOTIFY dischargeTargetChanged)
    Q_PROPERTY(bool isSailingModeActive READ isSailingModeActive WRITE setIsSailingModeActive NOTIFY
                   isSailingModeActiveChanged)
    Q_PROPERTY(QString calibrationPhaseName READ calibrationPhaseName NOTIFY calibrationPhaseChanged)
    Q_PROPERTY(double calibrationStartPercentage READ calibrationStartPercentage WRITE setCalibrationStartPercentage
                   NOTIFY calibrationStartPercentageChanged)
    Q_PROPERTY(QVariant calibrationError READ calibrationErrorValue NOTIFY calibrationErrorChanged)
    Q_PROPERTY(QVariant lastCalibrationDate READ lastCalibrationDateValue NOTIFY lastCalibrationDateChanged)
    Q_PROPERTY(bool monthlyCalibrationReminder READ monthlyCalibrationReminder WRITE setMonthlyCalibrationReminder
                   NOTIFY monthlyCalibrationReminderChanged)
    Q_PROPERTY(bool magsafeLEDEnabled READ magsafeLEDEnabled WRITE setMagsafeLEDEnabled NOTIFY magsafeLEDEnabledChanged)
    Q_PROPERTY(bool isSmartContextEnabled READ isSmartContextEnabled WRITE setIsSmartContextEnabled NOTIFY
                   isSmartContextEnabledChanged)
    Q_PROPERTY(bool stopChargingOnSleep READ stopChargingOnSleep WRITE setStopChargingOnSleep NOTIFY
                   stopChargingOnSleepChanged)
    Q_PROPERTY(bool forceAdvancedControl READ forceAdvancedControl WRITE setForceAdvancedControl NOTIFY
                   forceAdvancedControlChanged)
    Q_PROPERTY(bool isAdaptiveModeEnabled READ isAdaptiveModeEnabled WRITE setIsAdaptiveModeEnabled NOTIFY
                   isAdaptiveModeEnabledChanged)
    Q_PROPERTY(bool isSmartSystemModeActive READ isSmartSystemModeActive WRITE setIsSmartSystemModeActive NOTIFY
                   isSmartSystemModeActiveChanged)
    Q_PROPERTY(bool smartSystemModeSupported READ smartSystemModeSupported WRITE setSmartSystemModeSupported NOTIFY
                   smartSystemModeSupportedChanged)
    Q_PROPERTY(bool isPrecisionHoldActive READ isPrecisionHoldActive WRITE setIsPrecisionHoldActive NOTIFY
                   isPrecisionHoldActiveChanged)
    Q_PROPERTY(int nativeChargeLimit READ nativeChargeLimitValue NOTIFY nativeChargeLimitChanged)
    Q_PROPERTY(bool isCalibrationGuardActive READ isCalibrationGuardActive WRITE setIsCalibrationGuardActive NOTIFY
                   isCalibrationGuardActiveChanged)
    Q_PROPERTY(qint64 calibrationMinutesRemaining READ calibrationMinutesRemaining WRITE setCalibrationMinutesRemaining
                   NOTIFY calibrationMinutesRemainingChanged)
    Q_PROPERTY(double calibrationPhaseEndTime READ calibrationPhaseEndTime WRITE setCalibrationPhaseEndTime NOTIFY
                   calibrationPhaseEndTimeChanged)
    Q_PROPERTY(bool nativeLimitConflict READ nativeLimitConflict WRITE setNativeLimitConflict NOTIFY
                   nativeLimitConflictChanged)
    Q_PROPERTY(QString chargeOverrideReason READ chargeOverrideReason WRITE setChargeOverrideReason NOTIFY
                   chargeOverrideReasonChanged)
    Q_PROPERTY(bool calibrationRecommended READ calibrationRecommended WRITE setCalibrationRecommended NOTIFY
                   calibrationRecommendedChanged)
    Q_PROPERTY(bool calibrationUrgent READ calibrationUrgent WRITE setCalibrationUrgent NOTIFY calibrationUrgentChanged)
    Q_PROPERTY(QStringList calibrationRecommendationReasons READ calibrationRecommendationReasons WRITE
                   setCalibrationRecommendationReasons NOTIFY calibrationRecommendationReasonsChanged)
    Q_PROPERTY(bool calibrationAutoTriggerEnabled READ calibrationAutoTriggerEnabled WRITE
                   setCalibrationAutoTriggerEnabled NOTIFY calibrationAutoTriggerEnabledChanged)
    Q_PROPERTY(QString calibrationAutoWindowMode READ calibrationAutoWindowMode WRITE setCalibrationAutoWindowMode
                   NOTIFY calibrationAutoWindowModeChanged)
    Q_PROPERTY(qint64 calibrationAutoStartHour READ calibrationAutoStartHour WRITE setCalibrationAutoStartHour NOTIFY
                   calibrationAutoStartHourChanged)
    Q_PROPERTY(qint64 calibrationAutoEndHour READ calibrationAutoEndHour WRITE setCalibrationAutoEndHour NOTIFY
                   calibrationAutoEndHourChanged)
    Q_PROPERTY(QVariant healthForecast80pctDate READ healthForecast80pctDateValue NOTIFY healthForecast80pctDateChanged)
    Q_PROPERTY(double healthForecastConfidence READ healthForecastConfidence WRITE setHealthForecastConfidence NOTIFY
                   healthForecastConfidenceChanged)
    Q_PROPERTY(double cyclesPerWeek READ cyclesPerWeek WRITE setCyclesPerWeek NOTIFY cyclesPerWeekChanged)
    Q_PROPERTY(
        double thermalStressScore READ thermalStressScore WRITE setThermalStressScore NOTIFY thermalStressScoreChanged)
    Q_PROPERTY(QVariant suggestedCalibrationWindow READ suggestedCalibrationWindowValue NOTIFY
                   suggestedCalibrationWindowChanged)
    Q_PROPERTY(QString powerDrainJSON READ powerDrainJSON WRITE setPowerDrainJSON NOTIFY powerDrainJSONChanged)
    Q_PROPERTY(QVariant nativeChargeLimitLive READ nativeChargeLimitLiveValue NOTIFY nativeChargeLimitLiveChanged)
    Q_PROPERTY(bool notifyOnLimit READ notifyOnLimit WRITE setNotifyOnLimit NOTIFY notifyOnLimitChanged)
    Q_PROPERTY(bool notifyOnHeat READ notifyOnHeat WRITE setNotifyOnHeat NOTIFY notifyOnHeatChanged)
    Q_PROPERTY(bool notifyOnCycle READ notifyOnCycle WRITE setNotifyOnCycle NOTIFY notifyOnCycleChanged)
    Q_PROPERTY(
        bool notifyOnLowBattery READ notifyOnLowBattery WRITE setNotifyOnLowBattery NOTIFY notifyOnLowBatteryChanged)
    Q_PROPERTY(double lowBatteryLimit READ lowBatteryLimit WRITE setLowBatteryLimit NOTIFY lowBatteryLimitChanged)
    Q_PROPERTY(bool notifyOnPowerChange READ notifyOnPowerChange WRITE setNotifyOnPowerChange NOTIFY
                   notifyOnPowerChangeChanged)
    Q_PROPERTY(QVariant lastCloudSyncDate READ lastCloudSyncDateValue NOTIFY lastCloudSyncDateChanged)
    Q_PROPERTY(QVariant lastBonjourUpdate READ lastBonjourUpdateValue NOTIFY lastBonjourUpdateChanged)
    Q_PROPERTY(QVariant lastBLEUpdate READ lastBLEUpdateValue NOTIFY lastBLEUpdateChanged)
    Q_PROPERTY(bool hasRemoteData READ hasRemoteData WRITE setHasRemoteData NOTIFY hasRemoteDataChanged)
    Q_PROPERTY(QVariant lastSettingsPushDate READ lastSettingsPushDateValue NOTIFY lastSettingsPushDateChanged)
    Q_PROPERTY(int fleetCount READ fleetCount NOTIFY fleetStatesChanged)
    Q_PROPERTY(QVariant selectedDeviceID READ selectedDeviceIDValue NOTIFY selectedDeviceIDChanged)
    Q_PROPERTY(
        QVariant lastCommandDeliveryError READ lastCommandDeliveryErrorValue NOTIFY lastCommandDeliveryErrorChanged)
    Q_PROPERTY(QDateTime profileEditedAt READ profileEditedAtValue NOTIFY profileEditedAtChanged)
    Q_PROPERTY(ModelEnums::ChargeProfile activeChargeProfile READ activeChargeProfile NOTIFY activeChargeProfileChanged)

public:
    using WallTime = platform::WallTime;
    using OptionalTime = std::optional<WallTime>;

    // The model's timing rules.
    static constexpr platform::Duration kSettingsDebounce = platform::milliseconds(500);
    static constexpr platform::Duration kFirstSettingsPush = platform::seconds(1.0);
    static constexpr platform::Duration kFirstStatusPublication = platform::seconds(3.0);
    static constexpr platform::Duration kLimitAdoptionQuietTime = platform::seconds(5.0);
    static constexpr double kLimitAdoptionThreshold = 0.5;
    static constexpr platform::Duration kNativeEditHoldOff = platform::seconds(6.0);
    static constexpr platform::Duration kNativeLimitPollPeriod = platform::seconds(15.0);

    // The stored keys of the application's preference domain.
    static const QString kProfileEditedAtKey;
    static const QString kLastCalibrationDateKey;
    static const QString kMonthlyCalibrationReminderKey;
    static const QString kSelectedDeviceIDKey;

    // Takes ownership of both (either may be missing) and starts at once: reads the stored values,
    // asks the service for its state and history, starts the reader, the timers and the
    // collaborators, and pushes the settings record 1 s later.
    BatteryModel(std::unique_ptr<DaemonClientProtocol> daemonClient, std::unique_ptr<BatteryDataSource> batteryService,
                 BatteryModelCollaborators collaborators = {}, QObject* parent = nullptr);
    ~BatteryModel() override;

    BatteryLiveState* live() const { return live_; }

    bool isAppleRecommendedModeEnabled() const { return isAppleRecommendedModeEnabled_; }
    bool isTemporaryOverrideEnabled() const { return isTemporaryOverrideEnabled_; }
    bool isSimulationModeEnabled() const { return isSimulationModeEnabled_; }
    bool isDaemonConnected() const { return isDaemonConnected_; }
    bool isRefreshing() const { return isRefreshing_; }
    double customChargeLimit() const { return customChargeLimit_; } // percent
    SailingBandMode sailingBandMode() const { return sailingBandMode_; }
    double customHysteresis() const { return customHysteresis_; } // points below the limit
    bool isStorageModeEnabled() const { return isStorageModeEnabled_; }
    const std::vector<KXHistorySnapshot>& history() const { return history_; } // oldest first
    bool isDischargeActive() const { return isDischargeActive_; }
    double dischargeTarget() const { return dischargeTarget_; }
    bool isSailingModeActive() const { return isSailingModeActive_; }
    CalibrationPhase calibrationPhase() const { return calibrationPhase_; }
    QString calibrationPhaseName() const { return rawValue(calibrationPhase_); }
    double calibrationStartPercentage() const { return calibrationStartPercentage_; }
    const std::optional<QString>& calibrationError() const { return calibrationError_; }
    const OptionalTime& lastCalibrationDate() const { return lastCalibrationDate_; }
    bool monthlyCalibrationReminder() const { return monthlyCalibrationReminder_; }
    bool magsafeLEDEnabled() const { return magsafeLEDEnabled_; }
    bool isSmartContextEnabled() const { return isSmartContextEnabled_; }
    bool stopChargingOnSleep() const { return stopChargingOnSleep_; }
    bool forceAdvancedControl() const { return forceAdvancedControl_; }
    bool isAdaptiveModeEnabled() const { return isAdaptiveModeEnabled_; }
    bool isSmartSystemModeActive() const { return isSmartSystemModeActive_; }
    bool smartSystemModeSupported() const { return smartSystemModeSupported_; }
    bool isPrecisionHoldActive() const { return isPrecisionHoldActive_; }
    quint8 nativeChargeLimit() const { return nativeChargeLimit_; }
    bool isCalibrationGuardActive() const { return isCalibrationGuardActive_; }
    qint64 calibrationMinutesRemaining() const { return calibrationMinutesRemaining_; }
    double calibrationPhaseEndTime() const { return calibrationPhaseEndTime_; }
    bool nativeLimitConflict() const { return nativeLimitConflict_; }
    QString chargeOverrideReason() const { return chargeOverrideReason_; }
    bool calibrationRecommended() const { return calibrationRecommended_; }
    bool calibrationUrgent() const { return calibrationUrgent_; }
    QStringList calibrationRecommendationReasons() const { return calibrationRecommendationReasons_; }
    bool calibrationAutoTriggerEnabled() const { return calibrationAutoTriggerEnabled_; }
    QString calibrationAutoWindowMode() const { return calibrationAutoWindowMode_; } // "systemManaged", "custom"
    qint64 calibrationAutoStartHour() const { return calibrationAutoStartHour_; }
    qint64 calibrationAutoEndHour() const { return calibrationAutoEndHour_; }
    const OptionalTime& healthForecast80pctDate() const { return healthForecast80pctDate_; }
    double healthForecastConfidence() const { return healthForecastConfidence_; }
    double cyclesPerWeek() const { return cyclesPerWeek_; }
    double thermalStressScore() const { return thermalStressScore_; }
    const OptionalTime& suggestedCalibrationWindow() const { return suggestedCalibrationWindow_; }
    QString powerDrainJSON() const { return powerDrainJSON_; }
    std::optional<double> nativeChargeLimitLive() const { return nativeChargeLimitLive_; }
    bool notifyOnLimit() const { return notifyOnLimit_; }
    bool notifyOnHeat() const { return notifyOnHeat_; }
    bool notifyOnCycle() const { return notifyOnCycle_; }
    bool notifyOnLowBattery() const { return notifyOnLowBattery_; }
    double lowBatteryLimit() const { return lowBatteryLimit_; }
    bool notifyOnPowerChange() const { return notifyOnPowerChange_; }
    const OptionalTime& lastCloudSyncDate() const { return lastCloudSyncDate_; }
    const OptionalTime& lastBonjourUpdate() const { return lastBonjourUpdate_; }
    const OptionalTime& lastBLEUpdate() const { return lastBLEUpdate_; }
    bool hasRemoteData() const { return hasRemoteData_; }
    const OptionalTime& lastSettingsPushDate() const { return lastSettingsPushDate_; }
    const std::vector<SharedBatteryState>& fleetStates() const { return fleetStates_; }
    int fleetCount() const { return static_cast<int>(fleetStates_.size()); }
    const std::optional<QString>& selectedDeviceID() const { return selectedDeviceID_; }
    const std::optional<QString>& lastCommandDeliveryError() const { return lastCommandDeliveryError_; }
    WallTime profileEditedAt() const { return profileEditedAt_; }

    void setIsAppleRecommendedModeEnabled(bool value);
    void setIsTemporaryOverrideEnabled(bool value);
    void setIsSimulationModeEnabled(bool value);
    void setIsDaemonConnected(bool value);
    void setIsRefreshing(bool value);
    void setCustomChargeLimit(double value);
    void setSailingBandMode(SailingBandMode value);
    void setCustomHysteresis(double value);
    void setIsStorageModeEnabled(bool value);
    void setHistory(std::vector<KXHistorySnapshot> value);
    void setIsDischargeActive(bool value);
    void setDischargeTarget(double value);
    void setIsSailingModeActive(bool value);
    void setCalibrationPhase(CalibrationPhase value);
    void setCalibrationStartPercentage(double value);
    void setCalibrationError(std::optional<QString> value);
    void setLastCalibrationDate(OptionalTime value);
    void setMonthlyCalibrationReminder(bool value);
    void setMagsafeLEDEnabled(bool value);
    void setIsSmartContextEnabled(bool value);
    void setStopChargingOnSleep(bool value);
    void setForceAdvancedControl(bool value);
    void setIsAdaptiveModeEnabled(bool value);
    void setIsSmartSystemModeActive(bool value);
    void setSmartSystemModeSupported(bool value);
    void setIsPrecisionHoldActive(bool value);
    void setNativeChargeLimit(quint8 value);
    void setIsCalibrationGuardActive(bool value);
    void setCalibrationMinutesRemaining(qint64 value);
    void setCalibrationPhaseEndTime(double value);
    void setNativeLimitConflict(bool value);
    void setChargeOverrideReason(const QString& value);
    void setCalibrationRecommended(bool value);
    void setCalibrationUrgent(bool value);
    void setCalibrationRecommendationReasons(const QStringList& value);
    void setCalibrationAutoTriggerEnabled(bool value);
    void setCalibrationAutoWindowMode(const QString& value);
    void setCalibrationAutoStartHour(qint64 value);
    void setCalibrationAutoEndHour(qint64 value);
    void setHealthForecast80pctDate(OptionalTime value);
    void setHealthForecastConfidence(double value);
    void setCyclesPerWeek(double value);
    void setThermalStressScore(double value);
    void setSuggestedCalibrationWindow(OptionalTime value);
    void setPowerDrainJSON(const QString& value);
    void setNativeChargeLimitLive(std::optional<double> value);
    void setNotifyOnLimit(bool value);
    void setNotifyOnHeat(bool value);
    void setNotifyOnCycle(bool value);
    void setNotifyOnLowBattery(bool value);
    void setLowBatteryLimit(double value);
    void setNotifyOnPowerChange(bool value);
    void setLastCloudSyncDate(OptionalTime value);
    void setLastBonjourUpdate(OptionalTime value);
    void setLastBLEUpdate(OptionalTime value);
    void setHasRemoteData(bool value);
    void setLastSettingsPushDate(OptionalTime value);
    void setFleetStates(std::vector<SharedBatteryState> value);
    void setSelectedDeviceID(std::optional<QString> value);
    void setLastCommandDeliveryError(std::optional<QString> value);

    // The readings of `live`, for callers that read the model alone.
    double percentage() const { return live_->percentage(); }
    ChargingState chargingState() const { return live_->chargingState(); }
    BatteryLiveState::ThermalState thermalState() const { return live_->thermalState(); }
    QString powerSource() const { return live_->powerSource(); }
    qint64 timeToFull() const { return live_->timeToFull(); }
    qint64 timeToEmpty() const { return live_->timeToEmpty(); }
    qint64 timeToLimit() const { return live_->timeToLimit(); }
    double acWatts() const { return live_->acWatts(); }
    double batteryWatts() const { return live_->batteryWatts(); }
    double temperature() const { return live_->temperature(); }
    bool isCharging() const { return live_->isCharging(); }

    // The service's drain report and the advice for it; parsed afresh on every read.
    std::optional<PowerDrainReport> powerDrainReport() const;
    std::vector<DrainRecommendation> drainRecommendations() const;

    // The profile the current settings correspond to.
    ChargeProfile activeChargeProfile() const;
    Q_INVOKABLE void selectChargeProfile(ModelEnums::ChargeProfile profile);

    DaemonClientProtocol* daemonClient() const { return daemonClient_.get(); }
    // Replaces the service client; the new one gets the model's callbacks.
    void setDaemonClient(std::unique_ptr<DaemonClientProtocol> client);

    // Whether outside values are being applied; the collaborators set it while they apply another
    // device's state or command, so those writes do not count as local edits.
    bool isUpdatingFromDaemon() const { return isUpdatingFromDaemon_; }
    void setUpdatingFromDaemon(bool updating) { isUpdatingFromDaemon_ = updating; }

    // Replaces the history with the service's.
    Q_INVOKABLE void fetchHistory();
    // Asks the service for its current state once.
    void fetchInitialState();
    // The menu-bar slider changed the limit, which the service mirrors into macOS's own limit: for the
    // next 6 s the native value it still reports from before is not shown.
    Q_INVOKABLE void recordNativeEditTime();
    // Recomputes `live.timeToLimit` from the charge, the limit and the time to full.
    void recalculateTimeToLimit();

    // Sends the whole settings record to the service now and mirrors the profile to the other devices.
    Q_INVOKABLE void syncSettingsToDaemon();
    DaemonSettings currentSettings() const;

    Q_INVOKABLE void toggleCharging();
    Q_INVOKABLE void startDischarge(double targetPercentage);
    Q_INVOKABLE void cancelDischarge();
    Q_INVOKABLE void startSailingMode(double limit, double hysteresis);
    Q_INVOKABLE void cancelSailingMode();
    Q_INVOKABLE void startCalibration();
    Q_INVOKABLE void cancelCalibration();
    Q_INVOKABLE void toggleTemporaryOverride();
    Q_INVOKABLE void toggleAppleRecommendedMode();
    Q_INVOKABLE void blockCalibrationOverride();

    // The intake of one service state (normally through the client's callbacks).
    void updateFromState(const KXBatteryState& state);

signals:
    void isAppleRecommendedModeEnabledChanged();
    void isTemporaryOverrideEnabledChanged();
    void isSimulationModeEnabledChanged();
    void isDaemonConnectedChanged();
    void isRefreshingChanged();
    void customChargeLimitChanged();
    void sailingBandModeChanged();
    void customHysteresisChanged();
    void isStorageModeEnabledChanged();
    void historyChanged();
    void isDischargeActiveChanged();
    void dischargeTargetChanged();
    void isSailingModeActiveChanged();
    void calibrationPhaseChanged();
    void calibrationStartPercentageChanged();
    void calibrationErrorChanged();
    void lastCalibrationDateChanged();
    void monthlyCalibrationReminderChanged();
    void magsafeLEDEnabledChanged();
    void isSmartContextEnabledChanged();
    void stopChargingOnSleepChanged();
    void forceAdvancedControlChanged();
    void isAdaptiveModeEnabledChanged();
    void isSmartSystemModeActiveChanged();
    void smartSystemModeSupportedChanged();
    void isPrecisionHoldActiveChanged();
    void nativeChargeLimitChanged();
    void isCalibrationGuardActiveChanged();
    void calibrationMinutesRemainingChanged();
    void calibrationPhaseEndTimeChanged();
    void nativeLimitConflictChanged();
    void chargeOverrideReasonChanged();
    void calibrationRecommendedChanged();
    void calibrationUrgentChanged();
    void calibrationRecommendationReasonsChanged();
    void calibrationAutoTriggerEnabledChanged();
    void calibrationAutoWindowModeChanged();
    void calibrationAutoStartHourChanged();
    void calibrationAutoEndHourChanged();
    void healthForecast80pctDateChanged();
    void healthForecastConfidenceChanged();
    void cyclesPerWeekChanged();
    void thermalStressScoreChanged();
    void suggestedCalibrationWindowChanged();
    void powerDrainJSONChanged();
    void nativeChargeLimitLiveChanged();
    void notifyOnLimitChanged();
    void notifyOnHeatChanged();
    void notifyOnCycleChanged();
    void notifyOnLowBatteryChanged();
    void lowBatteryLimitChanged();
    void notifyOnPowerChangeChanged();
    void lastCloudSyncDateChanged();
    void lastBonjourUpdateChanged();
    void lastBLEUpdateChanged();
    void hasRemoteDataChanged();
    void lastSettingsPushDateChanged();
    void fleetStatesChanged();
    void selectedDeviceIDChanged();
    void lastCommandDeliveryErrorChanged();
    void profileEditedAtChanged();
    void activeChargeProfileChanged();

private:
    // QML's view of the optional values: undefined for none.
    QVariant calibrationErrorValue() const;
    QVariant lastCalibrationDateValue() const;
    QVariant healthForecast80pctDateValue() const;
    QVariant suggestedCalibrationWindowValue() const;
    QVariant nativeChargeLimitLiveValue() const;
    QVariant lastCloudSyncDateValue() const;
    QVariant lastBonjourUpdateValue() const;
    QVariant lastBLEUpdateValue() const;
    QVariant lastSettingsPushDateValue() const;
    QVariant selectedDeviceIDValue() const;
    QVariant lastCommandDeliveryErrorValue() const;
    QDateTime profileEditedAtValue() const;
    // Each sample as a map with the record's field names, oldest first.
    QVariantList historyForViews() const;
    int nativeChargeLimitValue() const { return nativeChargeLimit_; }

    void start();
    void setupXPCListeners();
    void startHardwareMonitoring();
    void takeReading(const SharedBatteryState& reading);
    void updateNativeLimitObserver();
    void startNativeLimitPolling();
    void pollNativeChargeLimit();
    void setupDebouncedSettingsSync();
    void restartSettingsDebounce();
    void publishInitialStatus();
    void markProfileEdited();
    bool isWithinNativeEditHoldOff() const;
    // A callback that may arrive on any thread: it holds the model weakly and runs `work` with the
    // model and the arguments on the main queue, if the model still exists by then.
    template <class... Args, class Work> std::function<void(Args...)> callbackOnMainQueue(Work work) {
        return [scheduler = &scheduler_, self = QPointer<BatteryModel>(this), work = std::move(work)](Args... args) {
            scheduler->post([self, work, ... args = std::move(args)] {
                if (self)
                    work(*self, args...);
            });
        };
    }

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    std::shared_ptr<CalibrationReminders> reminders_;
    std::shared_ptr<ModelNotices> notices_;
    std::shared_ptr<ModelFleetLink> fleet_;
    std::shared_ptr<ModelScheduleRules> scheduleRules_;
    platform::Logger logger_{QStringLiteral("BatteryModel")};

    BatteryLiveState* live_;
    bool isAppleRecommendedModeEnabled_ = true;
    bool isTemporaryOverrideEnabled_ = false;
    bool isSimulationModeEnabled_ = false;
    bool isDaemonConnected_ = false;
    bool isRefreshing_ = false;
    double customChargeLimit_ = 80;
    SailingBandMode sailingBandMode_ = SailingBandMode::tight;
    double customHysteresis_ = 2;
    bool isStorageModeEnabled_ = false;
    std::vector<KXHistorySnapshot> history_;
    bool isDischargeActive_ = false;
    double dischargeTarget_ = 80;
    bool isSailingModeActive_ = false;
    CalibrationPhase calibrationPhase_ = CalibrationPhase::idle;
    double calibrationStartPercentage_ = 0;
    std::optional<QString> calibrationError_;
    OptionalTime lastCalibrationDate_;
    bool monthlyCalibrationReminder_ = false;
    bool magsafeLEDEnabled_ = false;
    bool isSmartContextEnabled_ = false;
    bool stopChargingOnSleep_ = false;
    bool forceAdvancedControl_ = true;
    bool isAdaptiveModeEnabled_ = false;
    bool isSmartSystemModeActive_ = false;
    bool smartSystemModeSupported_ = false;
    bool isPrecisionHoldActive_ = false;
    quint8 nativeChargeLimit_ = 0;
    bool isCalibrationGuardActive_ = false;
    qint64 calibrationMinutesRemaining_ = 0;
    double calibrationPhaseEndTime_ = 0;
    bool nativeLimitConflict_ = false;
    QString chargeOverrideReason_;
    bool calibrationRecommended_ = false;
    bool calibrationUrgent_ = false;
    QStringList calibrationRecommendationReasons_;
    bool calibrationAutoTriggerEnabled_ = false;
    QString calibrationAutoWindowMode_ = QStringLiteral("systemManaged");
    qint64 calibrationAutoStartHour_ = 22;
    qint64 calibrationAutoEndHour_ = 7;
    OptionalTime healthForecast80pctDate_;
    double healthForecastConfidence_ = 0;
    double cyclesPerWeek_ = 0;
    double thermalStressScore_ = 0;
    OptionalTime suggestedCalibrationWindow_;
    QString powerDrainJSON_;
    std::optional<double> nativeChargeLimitLive_;
    bool notifyOnLimit_ = true;
    bool notifyOnHeat_ = true;
    bool notifyOnCycle_ = false;
    bool notifyOnLowBattery_ = true;
    double lowBatteryLimit_ = 20;
    bool notifyOnPowerChange_ = true;
    OptionalTime lastCloudSyncDate_;
    OptionalTime lastBonjourUpdate_;
    OptionalTime lastBLEUpdate_;
    bool hasRemoteData_ = false;
    OptionalTime lastSettingsPushDate_;
    std::vector<SharedBatteryState> fleetStates_;
    std::optional<QString> selectedDeviceID_;
    std::optional<QString> lastCommandDeliveryError_;
    WallTime profileEditedAt_;

    std::unique_ptr<DaemonClientProtocol> daemonClient_;
    std::unique_ptr<BatteryDataSource> batteryService_;

    // Bookkeeping of the model's own operations.
    bool isUpdatingFromDaemon_ = false;
    bool isApplyingProfile_ = false;
    // Until a non-empty history has come from the service, each state asks for it again.
    bool hasServiceHistory_ = false;
    std::optional<platform::MonotonicTime> lastCustomLimitEditTime_;
    std::optional<platform::MonotonicTime> lastNativeEditTime_;
    std::optional<double> previousChargeLimit_;
    platform::WorkItem nativeLimitPoll_;
    platform::WorkItem pendingSettingsPush_;
    std::vector<platform::WorkItem> startupWork_;
};
