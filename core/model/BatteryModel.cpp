#include "core/model/BatteryModel.h"

#include "core/model/NotificationCalibrationReminders.h"
#include "core/model/SavedSettings.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QPointer>

#include <cmath>

const QString BatteryModel::kProfileEditedAtKey = QStringLiteral("profileEditedAt");
const QString BatteryModel::kLastCalibrationDateKey = QStringLiteral("com.brenmoralix.lastCalibrationDate");
const QString BatteryModel::kMonthlyCalibrationReminderKey =
    QStringLiteral("com.brenmoralix.monthlyCalibrationReminder");
const QString BatteryModel::kSelectedDeviceIDKey = QStringLiteral("app.brenmoralix.selectedDeviceID");

namespace {

// Older than any real edit, so that any stamped profile wins over a profile never edited here. As far
// back as the clock's nanosecond count reaches safely.
const platform::WallTime kDistantPast{std::chrono::seconds(-9'000'000'000LL)};

template <class T> std::shared_ptr<T> orDefault(std::shared_ptr<T> given) {
    return given ? std::move(given) : std::make_shared<T>();
}

QVariant timeValue(const std::optional<platform::WallTime>& time) {
    if (!time)
        return {};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QVariant textValue(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant();
}

// The reasons arrive joined by "|"; empty pieces are dropped, the rest kept as they are.
QStringList splitReasons(const QString& joined) {
    return joined.split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

} // namespace

BatteryModel::BatteryModel(std::unique_ptr<DaemonClientProtocol> daemonClient,
                           std::unique_ptr<BatteryDataSource> batteryService, BatteryModelCollaborators collaborators,
                           QObject* parent)
    : QObject(parent), scheduler_(collaborators.scheduler ? *collaborators.scheduler : platform::Scheduler::shared()),
      preferences_(collaborators.preferences ? std::move(collaborators.preferences)
                                             : std::make_shared<platform::MemoryPreferences>()),
      reminders_(collaborators.reminders ? std::move(collaborators.reminders)
                                         : std::make_shared<NotificationCalibrationReminders>()),
      notices_(orDefault(std::move(collaborators.notices))), fleet_(orDefault(std::move(collaborators.fleet))),
      scheduleRules_(orDefault(std::move(collaborators.scheduleRules))), live_(new BatteryLiveState(this)),
      profileEditedAt_(preferences_->dateValue(kProfileEditedAtKey).value_or(kDistantPast)),
      daemonClient_(std::move(daemonClient)), batteryService_(std::move(batteryService)) {
    connect(this, &BatteryModel::customChargeLimitChanged, this, &BatteryModel::activeChargeProfileChanged);
    connect(this, &BatteryModel::isStorageModeEnabledChanged, this, &BatteryModel::activeChargeProfileChanged);
    start();
}

BatteryModel::~BatteryModel() {
    nativeLimitPoll_.cancel();
    pendingSettingsPush_.cancel();
    for (auto& work : startupWork_)
        work.cancel();
    // The client and the reader may still call back while they wind down; the callbacks hold the
    // model weakly, but drop them first all the same.
    if (daemonClient_) {
        daemonClient_->onStateChange = nullptr;
        daemonClient_->onConnectionChange = nullptr;
    }
}

// MARK: - Start-up

void BatteryModel::start() {
    setLastCalibrationDate(preferences_->dateValue(kLastCalibrationDateKey));
    setMonthlyCalibrationReminder(preferences_->boolValue(kMonthlyCalibrationReminderKey).value_or(false));
    setupXPCListeners();
    fetchInitialState();
    fetchHistory();
    notices_->recordInitialAnalytics(*this);
    startHardwareMonitoring();
    fleet_->start(*this);
    startupWork_.push_back(scheduler_.postAfter(kFirstStatusPublication, [self = QPointer(this)] {
        if (self)
            self->publishInitialStatus();
    }));
    setupDebouncedSettingsSync();
    // The first push of every launch, changed settings or not.
    startupWork_.push_back(scheduler_.postAfter(kFirstSettingsPush, [self = QPointer(this)] {
        if (self)
            self->syncSettingsToDaemon();
    }));
    scheduleRules_->startEvaluating(*this);
}

void BatteryModel::publishInitialStatus() {
    fleet_->publishInitialStatus(*this, notices_->readBatteryHealth());
}

void BatteryModel::setupXPCListeners() {
    if (!daemonClient_)
        return;
    daemonClient_->onStateChange = callbackOnMainQueue<KXBatteryState>(
        [](BatteryModel& model, const KXBatteryState& state) { model.updateFromState(state); });
    daemonClient_->onConnectionChange = callbackOnMainQueue<bool>([](BatteryModel& model, bool connected) {
        model.setIsDaemonConnected(connected);
        // A service that (re)started runs on its defaults until it hears from us: hand it the user's
        // whole record on every connection.
        if (connected)
            model.syncSettingsToDaemon();
    });
}

void BatteryModel::setDaemonClient(std::unique_ptr<DaemonClientProtocol> client) {
    daemonClient_ = std::move(client);
    setupXPCListeners();
}

void BatteryModel::fetchInitialState() {
    if (!daemonClient_)
        return;
    daemonClient_->fetchCurrentState(callbackOnMainQueue<std::optional<KXBatteryState>>(
        [](BatteryModel& model, const std::optional<KXBatteryState>& state) {
            if (state) // no answer: keep what is shown; the next push brings the state
                model.updateFromState(*state);
        }));
}

void BatteryModel::fetchHistory() {
    logger_.info(QStringLiteral("fetchHistory called"));
    if (!daemonClient_)
        return;
    daemonClient_->fetchHistory(callbackOnMainQueue<std::vector<KXHistorySnapshot>>(
        [](BatteryModel& model, const std::vector<KXHistorySnapshot>& snapshots) {
            model.logger_.info(QStringLiteral("fetchHistory callback: %1 entries").arg(snapshots.size()));
            // An empty reply is also what a failed or timed-out fetch gives: keep what is shown.
            if (snapshots.empty())
                return;
            model.hasServiceHistory_ = true;
            model.setHistory(snapshots);
        }));
}

void BatteryModel::startHardwareMonitoring() {
    logger_.info(QStringLiteral("Starting hardware monitoring on macOS."));
    if (!batteryService_)
        return;
    batteryService_->startMonitoring(callbackOnMainQueue<SharedBatteryState>(
        [](BatteryModel& model, const SharedBatteryState& reading) { model.takeReading(reading); }));
}

void BatteryModel::takeReading(const SharedBatteryState& reading) {
    const bool changed = reading.percentage != live_->percentage() || reading.isCharging != live_->isCharging();
    live_->setPercentage(reading.percentage);
    live_->setChargingState(reading.isCharging ? ChargingState::charging : ChargingState::idle);
    live_->setIsCharging(reading.isCharging);
    live_->setPowerSource(reading.powerSource);
    live_->setAcWatts(reading.acWatts);
    live_->setBatteryWatts(reading.batteryWatts);
    if (changed)
        fleet_->scheduleLocalBroadcast(*this);
}

// MARK: - State intake

void BatteryModel::updateFromState(const KXBatteryState& state) {
    isUpdatingFromDaemon_ = true;

    if (!batteryService_) {
        live_->setPercentage(state.percentage);
        live_->setChargingState(state.isCharging ? ChargingState::charging : ChargingState::idle);
        live_->setIsCharging(state.isCharging);
        live_->setPowerSource(state.powerSource);
        live_->setAcWatts(state.acWatts);
        live_->setBatteryWatts(state.batteryWatts);
    }
    live_->setThermalState(ThermalMonitorService::thermalStateFromRawValue(state.thermalState)
                               .value_or(BatteryLiveState::ThermalState::nominal));

    // The user's own recent edit wins over a service that has not taken it in yet.
    const bool localEditIsQuiet =
        !lastCustomLimitEditTime_ || scheduler_.monotonicNow() - *lastCustomLimitEditTime_ >= kLimitAdoptionQuietTime;
    if (localEditIsQuiet && std::abs(customChargeLimit_ - state.customChargeLimit) > kLimitAdoptionThreshold)
        setCustomChargeLimit(state.customChargeLimit);
    if (state.customHysteresis != customHysteresis_)
        setCustomHysteresis(state.customHysteresis);

    live_->setTimeToFull(state.timeToFull);
    live_->setTimeToEmpty(state.timeToEmpty);

    if (state.isStorageModeEnabled != isStorageModeEnabled_)
        setIsStorageModeEnabled(state.isStorageModeEnabled);
    setIsDischargeActive(state.isDischargeActive);
    setDischargeTarget(state.dischargeTarget);
    setIsSailingModeActive(state.isSailingModeActive);

    const CalibrationPhase oldPhase = calibrationPhase_;
    setCalibrationPhase(calibrationPhaseFromRawValue(state.calibrationPhase).value_or(CalibrationPhase::idle));
    setCalibrationStartPercentage(state.calibrationStartPercentage);
    setCalibrationMinutesRemaining(state.calibrationMinutesRemaining);
    setCalibrationPhaseEndTime(state.calibrationPhaseEndTime);
    if (oldPhase != CalibrationPhase::completed && calibrationPhase_ == CalibrationPhase::completed)
        setLastCalibrationDate(scheduler_.wallNow());

    setSmartSystemModeSupported(state.smartSystemModeSupported);
    setIsSmartSystemModeActive(state.isSmartSystemModeActive);
    setIsPrecisionHoldActive(state.isPrecisionHoldActive);
    setNativeChargeLimit(state.nativeChargeLimit);
    setIsCalibrationGuardActive(state.isCalibrationGuardActive);
    setNativeLimitConflict(state.nativeLimitConflict);
    setChargeOverrideReason(state.chargeOverrideReason);
    setCalibrationRecommended(state.calibrationRecommended);
    setCalibrationUrgent(state.calibrationUrgent);
    setCalibrationRecommendationReasons(splitReasons(state.calibrationRecommendationReasons));
    setHealthForecast80pctDate(state.healthForecast80pctDate);
    setHealthForecastConfidence(state.healthForecastConfidence);
    setCyclesPerWeek(state.cyclesPerWeek);
    setThermalStressScore(state.thermalStressScore);
    setSuggestedCalibrationWindow(state.suggestedCalibrationWindow);
    setPowerDrainJSON(state.powerDrainJSON);
    // The service keeps these; the model follows it.
    setCalibrationAutoTriggerEnabled(state.calibrationAutoTriggerEnabled);
    setCalibrationAutoWindowMode(state.calibrationAutoWindowMode);
    setCalibrationAutoStartHour(state.calibrationAutoStartHour);
    setCalibrationAutoEndHour(state.calibrationAutoEndHour);

    if (state.isSmartSystemModeActive && state.nativeChargeLimit != 0 && !isWithinNativeEditHoldOff())
        setNativeChargeLimitLive(static_cast<double>(state.nativeChargeLimit));

    recalculateTimeToLimit();
    if (!hasServiceHistory_)
        fetchHistory();

    isUpdatingFromDaemon_ = false;
}

void BatteryModel::recalculateTimeToLimit() {
    qint64 minutes = -1;
    if (live_->chargingState() != ChargingState::idle && live_->timeToFull() >= 1) {
        const double charge = live_->percentage();
        const double toLimit = customChargeLimit_ - charge;
        const double toFull = 100 - charge;
        minutes = (toLimit > 0 && toFull > 0)
                      ? static_cast<qint64>(toLimit / toFull * static_cast<double>(live_->timeToFull()))
                      : 0;
    }
    live_->setTimeToLimit(minutes);
}

// MARK: - macOS's own charge limit

bool BatteryModel::isWithinNativeEditHoldOff() const {
    return lastNativeEditTime_ && scheduler_.monotonicNow() - *lastNativeEditTime_ < kNativeEditHoldOff;
}

void BatteryModel::recordNativeEditTime() {
    lastNativeEditTime_ = scheduler_.monotonicNow();
}

void BatteryModel::updateNativeLimitObserver() {
    if (smartSystemModeSupported_) {
        startNativeLimitPolling();
        return;
    }
    if (nativeLimitPoll_.isValid()) {
        nativeLimitPoll_.cancel();
        nativeLimitPoll_ = {};
    }
    setNativeChargeLimitLive(std::nullopt);
}

void BatteryModel::startNativeLimitPolling() {
    if (nativeLimitPoll_.isValid())
        return;
    pollNativeChargeLimit();
    nativeLimitPoll_ = scheduler_.repeating(kNativeLimitPollPeriod, [self = QPointer(this)] {
        if (self)
            self->pollNativeChargeLimit();
    });
}

void BatteryModel::pollNativeChargeLimit() {
    if (isWithinNativeEditHoldOff() || !daemonClient_)
        return;
    daemonClient_->readNativeChargeLimit(
        callbackOnMainQueue<std::optional<qint64>>([](BatteryModel& model, std::optional<qint64> limit) {
            // No value is also what a failed or timed-out read gives: keep the last value shown.
            if (limit)
                model.setNativeChargeLimitLive(static_cast<double>(*limit));
        }));
}

// MARK: - Settings push

void BatteryModel::setupDebouncedSettingsSync() {
    for (auto changed : {&BatteryModel::isAppleRecommendedModeEnabledChanged, &BatteryModel::customChargeLimitChanged,
                         &BatteryModel::customHysteresisChanged, &BatteryModel::sailingBandModeChanged,
                         &BatteryModel::isStorageModeEnabledChanged, &BatteryModel::notifyOnLimitChanged,
                         &BatteryModel::notifyOnHeatChanged, &BatteryModel::notifyOnCycleChanged,
                         &BatteryModel::notifyOnLowBatteryChanged, &BatteryModel::lowBatteryLimitChanged,
                         &BatteryModel::notifyOnPowerChangeChanged, &BatteryModel::forceAdvancedControlChanged,
                         &BatteryModel::isTemporaryOverrideEnabledChanged})
        connect(this, changed, this, &BatteryModel::restartSettingsDebounce);
}

void BatteryModel::restartSettingsDebounce() {
    pendingSettingsPush_.cancel();
    pendingSettingsPush_ = scheduler_.postAfter(kSettingsDebounce, [self = QPointer(this)] {
        if (self)
            self->syncSettingsToDaemon();
    });
}

DaemonSettings BatteryModel::currentSettings() const {
    DaemonSettings settings;
    settings.isAppleRecommendedMode = isAppleRecommendedModeEnabled_;
    settings.isTemporaryOverride = isTemporaryOverrideEnabled_;
    settings.isStorageModeEnabled = isStorageModeEnabled_;
    settings.customChargeLimit = customChargeLimit_;
    settings.customHysteresis = customHysteresis_;
    settings.notifyOnLimit = notifyOnLimit_;
    settings.notifyOnHeat = notifyOnHeat_;
    settings.notifyOnCycle = notifyOnCycle_;
    settings.notifyOnPowerChange = notifyOnPowerChange_;
    settings.notifyOnLowBattery = notifyOnLowBattery_;
    settings.lowBatteryLimit = lowBatteryLimit_;
    settings.isSmartContextEnabled = isSmartContextEnabled_;
    settings.magsafeLEDEnabled = magsafeLEDEnabled_;
    settings.stopChargingOnSleep = stopChargingOnSleep_;
    settings.scheduleRulesJSON = scheduleRules_->rulesJSON().value_or(QStringLiteral("[]"));
    settings.forceAdvancedControl = forceAdvancedControl_;
    settings.isAdaptiveModeEnabled = isAdaptiveModeEnabled_;
    settings.calibrationAutomation.isAutoTriggerEnabled = calibrationAutoTriggerEnabled_;
    settings.calibrationAutomation.windowMode = calibrationAutoWindowMode_ == QLatin1String("custom")
                                                    ? CalibrationAutomationSettings::WindowMode::custom
                                                    : CalibrationAutomationSettings::WindowMode::systemManaged;
    settings.calibrationAutomation.customStartHour = calibrationAutoStartHour_;
    settings.calibrationAutomation.customEndHour = calibrationAutoEndHour_;
    // The application never plans travel charges itself.
    settings.travelAutomation = TravelAutomationSettings{false, 120, 15};
    return settings;
}

void BatteryModel::syncSettingsToDaemon() {
    const WallTime now = scheduler_.wallNow();
    setLastSettingsPushDate(now);
    const DaemonSettings settings = currentSettings();
    // Kept for the actions run from outside the application, which start from the user's record.
    if (!savedSettings::store(*preferences_, settings))
        logger_.error(QStringLiteral("Could not keep the settings record in the preferences"));
    if (daemonClient_)
        daemonClient_->updateSettings(settings);
    fleet_->mirrorProfile(ProfileMirror{customChargeLimit_, isAppleRecommendedModeEnabled_, lowBatteryLimit_,
                                        customHysteresis_, notifyOnHeat_, stopChargingOnSleep_, isSmartContextEnabled_,
                                        profileEditedAt_, now});
}

// MARK: - Service commands

void BatteryModel::toggleCharging() {
    if (!daemonClient_)
        return;
    daemonClient_->toggleCharging(callbackOnMainQueue<bool>([](BatteryModel& model, bool charging) {
        model.live_->setChargingState(charging ? ChargingState::charging : ChargingState::idle);
    }));
}

void BatteryModel::startDischarge(double targetPercentage) {
    if (!daemonClient_)
        return;
    daemonClient_->startDischargeMode(
        targetPercentage,
        callbackOnMainQueue<bool, std::optional<QString>>(
            [targetPercentage](BatteryModel& model, bool success, const std::optional<QString>& message) {
                if (success) {
                    model.setIsDischargeActive(true);
                    model.setDischargeTarget(targetPercentage);
                }
                if (message)
                    model.logger_.error(QStringLiteral("Discharge error: %1").arg(*message));
            }));
}

void BatteryModel::cancelDischarge() {
    if (!daemonClient_)
        return;
    // Whatever the reply, the flag goes off; the next service state tells the truth.
    daemonClient_->cancelDischargeMode(callbackOnMainQueue<bool, std::optional<QString>>(
        [](BatteryModel& model, bool, const std::optional<QString>&) { model.setIsDischargeActive(false); }));
}

void BatteryModel::startSailingMode(double limit, double hysteresis) {
    if (!daemonClient_)
        return;
    daemonClient_->startSailingMode(limit, hysteresis,
                                    callbackOnMainQueue<bool, std::optional<QString>>(
                                        [](BatteryModel& model, bool success, const std::optional<QString>& message) {
                                            if (success)
                                                model.setIsSailingModeActive(true);
                                            if (message)
                                                model.logger_.error(
                                                    QStringLiteral("Sailing mode error: %1").arg(*message));
                                        }));
}

void BatteryModel::cancelSailingMode() {
    if (!daemonClient_)
        return;
    daemonClient_->cancelSailingMode(callbackOnMainQueue<bool, std::optional<QString>>(
        [](BatteryModel& model, bool, const std::optional<QString>&) { model.setIsSailingModeActive(false); }));
}

void BatteryModel::startCalibration() {
    setCalibrationError(std::nullopt);
    if (!daemonClient_)
        return;
    // A started calibration shows up in the next service state.
    daemonClient_->startCalibration(callbackOnMainQueue<bool, std::optional<QString>>(
        [](BatteryModel& model, bool success, const std::optional<QString>& message) {
            if (!success)
                model.setCalibrationError(message.value_or(QStringLiteral("Calibration could not be started.")));
        }));
}

void BatteryModel::cancelCalibration() {
    if (!daemonClient_)
        return;
    daemonClient_->cancelCalibration(
        callbackOnMainQueue<bool, std::optional<QString>>([](BatteryModel& model, bool, const std::optional<QString>&) {
            model.setCalibrationPhase(CalibrationPhase::idle);
        }));
}

void BatteryModel::toggleTemporaryOverride() {
    setIsTemporaryOverrideEnabled(!isTemporaryOverrideEnabled_);
    if (isTemporaryOverrideEnabled_) {
        previousChargeLimit_ = customChargeLimit_;
        setCustomChargeLimit(100);
    } else if (previousChargeLimit_) {
        const double restored = *previousChargeLimit_;
        previousChargeLimit_.reset();
        setCustomChargeLimit(restored);
    }
    notices_->applyVisualLogic(*this);
    syncSettingsToDaemon();
}

void BatteryModel::toggleAppleRecommendedMode() {
    setIsAppleRecommendedModeEnabled(!isAppleRecommendedModeEnabled_);
    notices_->applyVisualLogic(*this);
    syncSettingsToDaemon();
}

void BatteryModel::blockCalibrationOverride() {
    if (daemonClient_)
        daemonClient_->blockCalibrationOverride([](bool) {});
}

// MARK: - Profiles and derived values

ChargeProfile BatteryModel::activeChargeProfile() const {
    if (isStorageModeEnabled_)
        return ChargeProfile::storage;
    for (const ChargeProfile profile : {ChargeProfile::longevity, ChargeProfile::balanced, ChargeProfile::travel}) {
        if (customChargeLimit_ == chargeProfile::limit(profile))
            return profile;
    }
    return ChargeProfile::custom;
}

void BatteryModel::selectChargeProfile(ChargeProfile profile) {
    isApplyingProfile_ = true;
    setIsStorageModeEnabled(profile == ChargeProfile::storage);
    if (const auto limit = chargeProfile::limit(profile))
        setCustomChargeLimit(*limit);
    // Held until this turn of the main queue is over, so that the limit's own handler does not
    // switch storage off again while the profile is applied.
    scheduler_.post([self = QPointer(this)] {
        if (self)
            self->isApplyingProfile_ = false;
    });
}

std::optional<PowerDrainReport> BatteryModel::powerDrainReport() const {
    return PowerDrainReport::fromJSON(powerDrainJSON_);
}

std::vector<DrainRecommendation> BatteryModel::drainRecommendations() const {
    const auto report = powerDrainReport();
    if (!report || report->severity == DrainSeverity::normal)
        return {};
    return PowerDrainEngine::generateDrainInsights(*report);
}

void BatteryModel::markProfileEdited() {
    if (isUpdatingFromDaemon_)
        return;
    profileEditedAt_ = scheduler_.wallNow();
    preferences_->setDate(kProfileEditedAtKey, profileEditedAt_);
    emit profileEditedAtChanged();
}

// MARK: - Setters with change handlers

void BatteryModel::setIsAppleRecommendedModeEnabled(bool value) {
    const bool old = isAppleRecommendedModeEnabled_;
    isAppleRecommendedModeEnabled_ = value;
    emit isAppleRecommendedModeEnabledChanged();
    if (value != old)
        markProfileEdited();
}

void BatteryModel::setIsStorageModeEnabled(bool value) {
    const bool old = isStorageModeEnabled_;
    isStorageModeEnabled_ = value;
    emit isStorageModeEnabledChanged();
    if (value != old)
        markProfileEdited();
}

void BatteryModel::setCustomChargeLimit(double value) {
    customChargeLimit_ = value;
    emit customChargeLimitChanged();
    if (isUpdatingFromDaemon_)
        return;
    lastCustomLimitEditTime_ = scheduler_.monotonicNow();
    markProfileEdited();
    // Any limit but storage's own 50 leaves storage mode.
    if (isStorageModeEnabled_ && !isApplyingProfile_ && customChargeLimit_ != 50)
        setIsStorageModeEnabled(false);
}

void BatteryModel::setSailingBandMode(SailingBandMode value) {
    sailingBandMode_ = value;
    emit sailingBandModeChanged();
    if (const auto preset = sailingBand::presetHysteresis(value))
        setCustomHysteresis(*preset);
}

void BatteryModel::setLowBatteryLimit(double value) {
    lowBatteryLimit_ = value;
    emit lowBatteryLimitChanged();
    if (!isUpdatingFromDaemon_)
        markProfileEdited();
}

// These reach the service at once rather than after the debounce.
void BatteryModel::setMagsafeLEDEnabled(bool value) {
    magsafeLEDEnabled_ = value;
    emit magsafeLEDEnabledChanged();
    syncSettingsToDaemon();
}

void BatteryModel::setIsSmartContextEnabled(bool value) {
    isSmartContextEnabled_ = value;
    emit isSmartContextEnabledChanged();
    syncSettingsToDaemon();
}

void BatteryModel::setStopChargingOnSleep(bool value) {
    stopChargingOnSleep_ = value;
    emit stopChargingOnSleepChanged();
    syncSettingsToDaemon();
}

void BatteryModel::setForceAdvancedControl(bool value) {
    forceAdvancedControl_ = value;
    emit forceAdvancedControlChanged();
    syncSettingsToDaemon();
}

void BatteryModel::setIsAdaptiveModeEnabled(bool value) {
    isAdaptiveModeEnabled_ = value;
    emit isAdaptiveModeEnabledChanged();
    syncSettingsToDaemon();
}

void BatteryModel::setSmartSystemModeSupported(bool value) {
    smartSystemModeSupported_ = value;
    emit smartSystemModeSupportedChanged();
    updateNativeLimitObserver();
}

void BatteryModel::setIsSimulationModeEnabled(bool value) {
    isSimulationModeEnabled_ = value;
    emit isSimulationModeEnabledChanged();
    notices_->handleModeChange(*this);
}

void BatteryModel::setLastCalibrationDate(OptionalTime value) {
    lastCalibrationDate_ = value;
    emit lastCalibrationDateChanged();
    if (!value) {
        // A reminder already scheduled stays scheduled.
        preferences_->remove(kLastCalibrationDateKey);
        return;
    }
    preferences_->setDate(kLastCalibrationDateKey, *value);
    if (monthlyCalibrationReminder_)
        reminders_->scheduleCalibrationReminder(*value);
}

void BatteryModel::setMonthlyCalibrationReminder(bool value) {
    monthlyCalibrationReminder_ = value;
    emit monthlyCalibrationReminderChanged();
    preferences_->setBool(kMonthlyCalibrationReminderKey, value);
    if (value && lastCalibrationDate_)
        reminders_->scheduleCalibrationReminder(*lastCalibrationDate_);
    else
        reminders_->cancelCalibrationReminder();
}

void BatteryModel::setSelectedDeviceID(std::optional<QString> value) {
    const bool changed = value != selectedDeviceID_;
    selectedDeviceID_ = std::move(value);
    emit selectedDeviceIDChanged();
    if (selectedDeviceID_)
        preferences_->setString(kSelectedDeviceIDKey, *selectedDeviceID_);
    else
        preferences_->remove(kSelectedDeviceIDKey);
    if (changed)
        setupXPCListeners();
}

// MARK: - Plain setters

#define BRX_PLAIN_SETTER(Type, name, Setter)                                                                           \
    void BatteryModel::Setter(Type value) {                                                                            \
        name##_ = std::move(value);                                                                                    \
        emit name##Changed();                                                                                          \
    }

BRX_PLAIN_SETTER(bool, isTemporaryOverrideEnabled, setIsTemporaryOverrideEnabled)
BRX_PLAIN_SETTER(bool, isDaemonConnected, setIsDaemonConnected)
BRX_PLAIN_SETTER(bool, isRefreshing, setIsRefreshing)
BRX_PLAIN_SETTER(double, customHysteresis, setCustomHysteresis)
BRX_PLAIN_SETTER(std::vector<KXHistorySnapshot>, history, setHistory)
BRX_PLAIN_SETTER(bool, isDischargeActive, setIsDischargeActive)
BRX_PLAIN_SETTER(double, dischargeTarget, setDischargeTarget)
BRX_PLAIN_SETTER(bool, isSailingModeActive, setIsSailingModeActive)
BRX_PLAIN_SETTER(CalibrationPhase, calibrationPhase, setCalibrationPhase)
BRX_PLAIN_SETTER(double, calibrationStartPercentage, setCalibrationStartPercentage)
BRX_PLAIN_SETTER(std::optional<QString>, calibrationError, setCalibrationError)
BRX_PLAIN_SETTER(bool, isSmartSystemModeActive, setIsSmartSystemModeActive)
BRX_PLAIN_SETTER(bool, isPrecisionHoldActive, setIsPrecisionHoldActive)
BRX_PLAIN_SETTER(quint8, nativeChargeLimit, setNativeChargeLimit)
BRX_PLAIN_SETTER(bool, isCalibrationGuardActive, setIsCalibrationGuardActive)
BRX_PLAIN_SETTER(qint64, calibrationMinutesRemaining, setCalibrationMinutesRemaining)
BRX_PLAIN_SETTER(double, calibrationPhaseEndTime, setCalibrationPhaseEndTime)
BRX_PLAIN_SETTER(bool, nativeLimitConflict, setNativeLimitConflict)
BRX_PLAIN_SETTER(const QString&, chargeOverrideReason, setChargeOverrideReason)
BRX_PLAIN_SETTER(bool, calibrationRecommended, setCalibrationRecommended)
BRX_PLAIN_SETTER(bool, calibrationUrgent, setCalibrationUrgent)
BRX_PLAIN_SETTER(const QStringList&, calibrationRecommendationReasons, setCalibrationRecommendationReasons)
BRX_PLAIN_SETTER(bool, calibrationAutoTriggerEnabled, setCalibrationAutoTriggerEnabled)
BRX_PLAIN_SETTER(const QString&, calibrationAutoWindowMode, setCalibrationAutoWindowMode)
BRX_PLAIN_SETTER(qint64, calibrationAutoStartHour, setCalibrationAutoStartHour)
BRX_PLAIN_SETTER(qint64, calibrationAutoEndHour, setCalibrationAutoEndHour)
BRX_PLAIN_SETTER(OptionalTime, healthForecast80pctDate, setHealthForecast80pctDate)
BRX_PLAIN_SETTER(double, healthForecastConfidence, setHealthForecastConfidence)
BRX_PLAIN_SETTER(double, cyclesPerWeek, setCyclesPerWeek)
BRX_PLAIN_SETTER(double, thermalStressScore, setThermalStressScore)
BRX_PLAIN_SETTER(OptionalTime, suggestedCalibrationWindow, setSuggestedCalibrationWindow)
BRX_PLAIN_SETTER(const QString&, powerDrainJSON, setPowerDrainJSON)
BRX_PLAIN_SETTER(std::optional<double>, nativeChargeLimitLive, setNativeChargeLimitLive)
BRX_PLAIN_SETTER(bool, notifyOnLimit, setNotifyOnLimit)
BRX_PLAIN_SETTER(bool, notifyOnHeat, setNotifyOnHeat)
BRX_PLAIN_SETTER(bool, notifyOnCycle, setNotifyOnCycle)
BRX_PLAIN_SETTER(bool, notifyOnLowBattery, setNotifyOnLowBattery)
BRX_PLAIN_SETTER(bool, notifyOnPowerChange, setNotifyOnPowerChange)
BRX_PLAIN_SETTER(OptionalTime, lastCloudSyncDate, setLastCloudSyncDate)
BRX_PLAIN_SETTER(OptionalTime, lastBonjourUpdate, setLastBonjourUpdate)
BRX_PLAIN_SETTER(OptionalTime, lastBLEUpdate, setLastBLEUpdate)
BRX_PLAIN_SETTER(bool, hasRemoteData, setHasRemoteData)
BRX_PLAIN_SETTER(OptionalTime, lastSettingsPushDate, setLastSettingsPushDate)
BRX_PLAIN_SETTER(std::vector<SharedBatteryState>, fleetStates, setFleetStates)
BRX_PLAIN_SETTER(std::optional<QString>, lastCommandDeliveryError, setLastCommandDeliveryError)

#undef BRX_PLAIN_SETTER

// MARK: - QML's view of optional values

QVariant BatteryModel::calibrationErrorValue() const {
    return textValue(calibrationError_);
}
QVariant BatteryModel::lastCalibrationDateValue() const {
    return timeValue(lastCalibrationDate_);
}
QVariant BatteryModel::healthForecast80pctDateValue() const {
    return timeValue(healthForecast80pctDate_);
}
QVariant BatteryModel::suggestedCalibrationWindowValue() const {
    return timeValue(suggestedCalibrationWindow_);
}
QVariant BatteryModel::nativeChargeLimitLiveValue() const {
    return nativeChargeLimitLive_ ? QVariant(*nativeChargeLimitLive_) : QVariant();
}
QVariant BatteryModel::lastCloudSyncDateValue() const {
    return timeValue(lastCloudSyncDate_);
}
QVariant BatteryModel::lastBonjourUpdateValue() const {
    return timeValue(lastBonjourUpdate_);
}
QVariant BatteryModel::lastBLEUpdateValue() const {
    return timeValue(lastBLEUpdate_);
}
QVariant BatteryModel::lastSettingsPushDateValue() const {
    return timeValue(lastSettingsPushDate_);
}
QVariant BatteryModel::selectedDeviceIDValue() const {
    return textValue(selectedDeviceID_);
}
QVariant BatteryModel::lastCommandDeliveryErrorValue() const {
    return textValue(lastCommandDeliveryError_);
}
QVariantList BatteryModel::historyForViews() const {
    QVariantList samples;
    samples.reserve(static_cast<qsizetype>(history_.size()));
    for (const KXHistorySnapshot& sample : history_) {
        samples.append(QVariantMap{{QStringLiteral("timestamp"), timeValue(sample.timestamp)},
                                   {QStringLiteral("percentage"), sample.percentage},
                                   {QStringLiteral("health"), sample.health},
                                   {QStringLiteral("thermalState"), sample.thermalState},
                                   {QStringLiteral("isCharging"), sample.isCharging},
                                   {QStringLiteral("temperature"), sample.temperature}});
    }
    return samples;
}

QDateTime BatteryModel::profileEditedAtValue() const {
    return timeValue(profileEditedAt_).toDateTime();
}
