#include "core/model/BatteryModel.h"
#include "core/model/ModelFleetView.h"

#include "core/model/NotificationCalibrationReminders.h"
#include "core/model/RemoteCommandApply.h"
#include "core/model/SavedSettings.h"
#include "platform/calendar/MemoryEventStore.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QPointer>

#include <cmath>
#include <utility>

namespace {

template <class T> std::shared_ptr<T> orDefault(std::shared_ptr<T> given) {
    return given ? std::move(given) : std::make_shared<T>();
}

// The model's limit and discharge as the schedule rules drive them.
class ModelScheduleTarget final : public ScheduleTarget {
public:
    ModelScheduleTarget(ModelSettings& settings, ServiceState& service, BatteryLiveState& live, ModelCommands& commands)
        : settings_(settings), service_(service), live_(live), commands_(commands) {}
    double customChargeLimit() const override { return settings_.customChargeLimit(); }
    void setCustomChargeLimit(double limit) override { settings_.setCustomChargeLimit(limit); }
    bool isDischargeActive() const override { return service_.isDischargeActive(); }
    double percentage() const override { return live_.percentage(); }
    void startDischarge(double target) override { commands_.startDischarge(target); }

private:
    ModelSettings& settings_;
    ServiceState& service_;
    BatteryLiveState& live_;
    ModelCommands& commands_;
};

// A followed Mac's record as its notices read it: its limits where they lie in the ranges a command
// would accept (its applied limit first, else the one asked of it); nothing when its charge is not
// a number.
std::optional<FollowedReading> followedReading(const SharedBatteryState& state) {
    if (!std::isfinite(state.percentage))
        return std::nullopt;
    const auto within = [](contract::settings::Bounds range, std::optional<double> value) {
        return value && remotecommand::accepts(range, *value) ? value : std::nullopt;
    };
    return FollowedReading{state.percentage,
                           state.isCharging ? ChargingState::charging : ChargingState::idle,
                           state.powerSource.isEmpty() ? std::nullopt : std::optional<QString>(state.powerSource),
                           state.calibrationPhase.value_or(CalibrationPhase::idle),
                           within(remotecommand::kChargeLimitRange,
                                  state.appliedChargeLimit ? state.appliedChargeLimit : state.remoteChargeLimit),
                           within(remotecommand::kLowBatteryLimitRange, state.remoteLowBatteryLimit),
                           within(remotecommand::kHysteresisRange, state.remoteHysteresis)};
}

std::shared_ptr<platform::calendar::EventStore> noCalendar() {
    auto store = std::make_shared<platform::calendar::MemoryEventStore>();
    store->setAuthorizationStatus(platform::calendar::AuthorizationStatus::notDetermined);
    return store;
}

} // namespace

BatteryModel::BatteryModel(std::unique_ptr<DaemonClient> daemonClient,
                           std::unique_ptr<BatteryDataSource> batteryService, BatteryModelCollaborators collaborators,
                           QObject* parent)
    : QObject(parent), scheduler_(collaborators.scheduler ? *collaborators.scheduler : platform::Scheduler::shared()),
      preferences_(collaborators.preferences ? std::move(collaborators.preferences)
                                             : std::make_shared<platform::MemoryPreferences>()),
      noticeLink_(orDefault(std::move(collaborators.notices))), fleetLink_(orDefault(std::move(collaborators.fleet))),
      settings_(new ModelSettings(scheduler_, preferences_,
                                  collaborators.reminders ? std::move(collaborators.reminders)
                                                          : std::make_shared<NotificationCalibrationReminders>(),
                                  this)),
      live_(new BatteryLiveState(this)), service_(new ServiceState(this)),
      commands_(new ModelCommands(scheduler_, *service_, *live_, this)), notices_(new NoticeState(this)),
      fleet_(new FleetState(preferences_, this)),
      schedule_(new ChargeScheduleManager(scheduler_, preferences_, std::nullopt, this)),
      calendar_(new CalendarContextManager(
          scheduler_, preferences_, collaborators.calendarStore ? std::move(collaborators.calendarStore) : noCalendar(),
          [schedule = QPointer<ChargeScheduleManager>(schedule_)](std::optional<double> limit) {
              if (schedule)
                  schedule->setCalendarOverrideLimit(limit);
          },
          this)),
      scheduleTarget_(std::make_shared<ModelScheduleTarget>(*settings_, *service_, *live_, *commands_)),
      daemonClient_(std::move(daemonClient)), batteryService_(std::move(batteryService)),
      readerAlone_(collaborators.readerAlone) {
    commands_->setClient(daemonClient_.get());
    fleetView_ = new ModelFleetView(*this);
    connect(service_, &ServiceState::smartSystemModeSupportedChanged, this, &BatteryModel::updateNativeLimitObserver);
    connect(notices_, &NoticeState::isSimulationModeEnabledChanged, this,
            [this] { noticeLink_->handleModeChange(*this); });
    connect(fleet_, &FleetState::followedDeviceSwitched, this, &BatteryModel::setupXPCListeners);
    connect(fleet_, &FleetState::followedStateChanged, this, &BatteryModel::checkFollowedNotices);
    start();
}

BatteryModel::~BatteryModel() {
    nativeLimitPoll_.cancel();
    pendingSettingsPush_.cancel();
    quietFollowUp_.cancel();
    for (auto& work : startupWork_)
        work.cancel();
    // The client and the reader may still call back while they wind down; the callbacks hold the
    // model weakly, but drop them first all the same.
    commands_->setClient(nullptr);
    if (daemonClient_) {
        daemonClient_->onStateChange = nullptr;
        daemonClient_->onConnectionChange = nullptr;
    }
}

// Each new state of the followed Mac is compared with the one before it of the same Mac; the first
// of a Mac, or the first after the user followed another, only sets the baseline.
void BatteryModel::checkFollowedNotices() {
    const std::optional<SharedBatteryState>& state = fleet_->followedState();
    const std::optional<FollowedReading> now = state ? followedReading(*state) : std::nullopt;
    if (!now || !state->deviceID) {
        noticedFollowed_.reset();
        return;
    }
    if (noticedFollowed_ && noticedFollowed_->first == *state->deviceID)
        noticeLink_->checkNotificationTriggers(*this, noticedFollowed_->second, *now);
    noticedFollowed_ = std::make_pair(*state->deviceID, *now);
}

// MARK: - Start-up

void BatteryModel::start() {
    settings_->loadStoredValues();
    setupXPCListeners();
    fetchInitialState();
    fetchHistory();
    noticeLink_->recordInitialAnalytics(*this);
    startHardwareMonitoring();
    fleetLink_->start(*fleetView_);
    startupWork_.push_back(scheduler_.postAfter(kFirstStatusPublication, [self = QPointer(this)] {
        if (self)
            self->publishInitialStatus();
    }));
    // Only writes from here on reach the service through the rows' pushes.
    connect(settings_, &ModelSettings::debouncedPushRequested, this, &BatteryModel::restartSettingsDebounce);
    connect(settings_, &ModelSettings::debouncedPushRequested, this, &BatteryModel::followServiceOnceQuiet);
    connect(settings_, &ModelSettings::immediatePushRequested, this, &BatteryModel::syncSettingsToDaemon);
    // The service keeps the rules the record carries up to date.
    connect(schedule_, &ChargeScheduleManager::rulesChanged, this, &BatteryModel::restartSettingsDebounce);
    // The first push of every launch, changed settings or not.
    startupWork_.push_back(scheduler_.postAfter(kFirstSettingsPush, [self = QPointer(this)] {
        if (self)
            self->syncSettingsToDaemon();
    }));
    schedule_->setTarget(scheduleTarget_);
    // A rule's window gives back the limit it found when it ends: its evaluation waits until the
    // user's limit is known, which the service's first state tells.
    if (!daemonClient_)
        startScheduleEvaluation();
    // Access granted at an earlier launch holds: the triggers run without a visit to their page.
    calendar_->resumeDetectionIfAuthorized();
}

void BatteryModel::publishInitialStatus() {
    fleetLink_->publishInitialStatus(*fleetView_, readBatteryHealth());
}

void BatteryModel::setupXPCListeners() {
    if (!daemonClient_)
        return;
    daemonClient_->onStateChange = callbackOnMainQueue<KXBatteryState>(
        [](BatteryModel& model, const KXBatteryState& state) { model.updateFromState(state); });
    daemonClient_->onConnectionChange = callbackOnMainQueue<bool>([](BatteryModel& model, bool connected) {
        model.service_->setIsDaemonConnected(connected);
        if (!connected) {
            model.lastServiceState_.reset();
            model.quietFollowUp_.cancel();
            // Back, the service may hold newer values than ours: it is heard before it is told.
            if (model.heardFromService_)
                model.lostServiceAt_ = model.scheduler_.monotonicNow();
            model.heardFromService_ = false;
            model.service_->setAppliedChargeLimit(std::nullopt);
            return;
        }
        // The service's state first, then the user's whole record: a service that (re)started runs on
        // its defaults until it hears from us, and our values older than its own are not pushed.
        model.fetchInitialState();
        model.syncSettingsToDaemon();
    });
}

void BatteryModel::setDaemonClient(std::unique_ptr<DaemonClient> client) {
    daemonClient_ = std::move(client);
    commands_->setClient(daemonClient_.get());
    setupXPCListeners();
}

bool BatteryModel::isLimitReached() const {
    return settings_->isAppleRecommendedModeEnabled() && live_->percentage() >= settings_->customChargeLimit();
}

void BatteryModel::requestReading() {
    if (batteryService_)
        batteryService_->update();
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
            model.service_->setHistory(snapshots);
        }));
}

void BatteryModel::startHardwareMonitoring() {
    logger_.info(QStringLiteral("Starting hardware monitoring on macOS."));
    if (!batteryService_)
        return;
    batteryService_->observeSystemLoad(callbackOnMainQueue<std::optional<double>>(
        [](BatteryModel& model, std::optional<double> watts) { model.live_->setSystemWatts(watts); }));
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
    live_->setCycleCount(reading.cycleCount);
    live_->setHasReading(true);
    readerHasRead_ = true;
    if (changed)
        fleetLink_->scheduleLocalBroadcast(*fleetView_);
}

// MARK: - State intake

void BatteryModel::updateFromState(const KXBatteryState& state) {
    ModelSettings& settings = *settings_;
    ServiceState& service = *service_;
    // A service that lost its settings (a damaged or missing file) runs on its defaults: the user's
    // are the ones this application saved, which go back to the service rather than the defaults
    // coming here.
    const std::optional<DaemonSettings> saved =
        state.settingsAreDefaults ? savedSettings::load(*preferences_) : std::nullopt;
    if (saved) {
        logger_.info(QStringLiteral("The service runs on its defaults: sending the saved settings back"));
        settings.takeRecord(*saved);
    }
    settings.setUpdatingFromOutside(true);

    if (!readerHasRead_ && !readerAlone_) {
        live_->setPercentage(state.percentage);
        live_->setChargingState(state.isCharging ? ChargingState::charging : ChargingState::idle);
        live_->setIsCharging(state.isCharging);
        live_->setPowerSource(state.powerSource);
        live_->setAcWatts(state.acWatts);
        live_->setBatteryWatts(state.batteryWatts);
        live_->setHasReading(true);
    }
    live_->setThermalState(ThermalMonitorService::thermalStateFromRawValue(state.thermalState)
                               .value_or(BatteryLiveState::ThermalState::nominal));

    // The user's own recent edit wins over a service that has not taken it in yet.
    const auto isQuiet = [this](const std::optional<platform::MonotonicTime>& lastEdit) {
        return !lastEdit || scheduler_.monotonicNow() - *lastEdit >= kLimitAdoptionQuietTime;
    };
    // An edit made before the service was first heard from is newer than anything the service holds;
    // after a lost connection, only an edit made since it was lost is.
    const auto editedBeforeHearing = [this](const std::optional<platform::MonotonicTime>& lastEdit) {
        return !heardFromService_ && lastEdit.has_value() && (!lostServiceAt_ || *lastEdit >= *lostServiceAt_);
    };
    const bool localEditIsQuiet = isQuiet(settings.lastLocalLimitEdit());
    if (!saved && localEditIsQuiet && !editedBeforeHearing(settings.lastLocalLimitEdit()) &&
        std::abs(settings.customChargeLimit() - state.customChargeLimit) > kLimitAdoptionThreshold)
        settings.setCustomChargeLimit(state.customChargeLimit);
    // A record assembled before the service read a new band would otherwise put the old one back.
    if (!saved && isQuiet(settings.lastLocalHysteresisEdit()) &&
        !editedBeforeHearing(settings.lastLocalHysteresisEdit()) &&
        state.customHysteresis != settings.customHysteresis())
        settings.setCustomHysteresis(state.customHysteresis);

    live_->setTimeToFull(state.timeToFull);
    live_->setTimeToEmpty(state.timeToEmpty);

    if (!saved && state.isStorageModeEnabled != settings.isStorageModeEnabled())
        settings.setIsStorageModeEnabled(state.isStorageModeEnabled);
    service.takeShownFields(state);

    const CalibrationPhase oldPhase = service.calibrationPhase();
    service.setCalibrationPhase(calibrationPhaseFromRawValue(state.calibrationPhase).value_or(CalibrationPhase::idle));
    if (oldPhase != CalibrationPhase::completed && service.calibrationPhase() == CalibrationPhase::completed)
        settings.setLastCalibrationDate(scheduler_.wallNow());
    service.setNativeChargeLimit(state.nativeChargeLimit);
    service.setAppliedChargeLimit(state.customChargeLimit);
    // The service keeps these; the model follows it, once the user's own edit has had time to reach it.
    if (!saved && isQuiet(settings.lastLocalCalibrationAutomationEdit())) {
        settings.setCalibrationAutoTriggerEnabled(state.calibrationAutoTriggerEnabled);
        settings.setCalibrationAutoWindowMode(state.calibrationAutoWindowMode);
        settings.setCalibrationAutoStartHour(state.calibrationAutoStartHour);
        settings.setCalibrationAutoEndHour(state.calibrationAutoEndHour);
    }

    if (state.isSmartSystemModeActive && state.nativeChargeLimit != 0 && !isWithinNativeEditHoldOff())
        service.setNativeChargeLimitLive(static_cast<double>(state.nativeChargeLimit));

    recalculateTimeToLimit();
    if (!hasServiceHistory_)
        fetchHistory();

    settings.setUpdatingFromOutside(false);
    lastServiceState_ = state;
    heardFromService_ = true;
    if (settingsPushHeld_ || saved) {
        settingsPushHeld_ = false;
        syncSettingsToDaemon();
    }
    startScheduleEvaluation();
    followServiceOnceQuiet();
}

void BatteryModel::startScheduleEvaluation() {
    if (std::exchange(scheduleEvaluating_, true))
        return;
    schedule_->startEvaluating();
}

void BatteryModel::followServiceOnceQuiet() {
    quietFollowUp_.cancel();
    if (!lastServiceState_)
        return;
    std::optional<platform::MonotonicTime> lastEdit;
    for (const auto& edit : {settings_->lastLocalLimitEdit(), settings_->lastLocalHysteresisEdit(),
                             settings_->lastLocalCalibrationAutomationEdit()})
        if (edit && (!lastEdit || *edit > *lastEdit))
            lastEdit = edit;
    if (!lastEdit)
        return;
    const platform::Duration left = *lastEdit + kLimitAdoptionQuietTime - scheduler_.monotonicNow();
    if (left <= platform::Duration::zero())
        return;
    quietFollowUp_ = scheduler_.postAfter(left, [self = QPointer(this)] {
        if (!self || !self->lastServiceState_)
            return;
        const KXBatteryState last = *self->lastServiceState_;
        self->updateFromState(last);
    });
}

void BatteryModel::recalculateTimeToLimit() {
    qint64 minutes = -1;
    if (live_->chargingState() != ChargingState::idle && live_->timeToFull() >= 1) {
        const double charge = live_->percentage();
        const double toLimit = settings_->customChargeLimit() - charge;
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
    if (service_->smartSystemModeSupported() && nativeLimitShown_) {
        startNativeLimitPolling();
        return;
    }
    if (nativeLimitPoll_.isValid()) {
        nativeLimitPoll_.cancel();
        nativeLimitPoll_ = {};
    }
    // Hidden, the last value stays for the next look; unsupported, there is none.
    if (!service_->smartSystemModeSupported())
        service_->setNativeChargeLimitLive(std::nullopt);
}

void BatteryModel::setNativeLimitShown(bool shown) {
    Q_ASSERT(scheduler_.isMainQueue());
    if (shown == nativeLimitShown_)
        return;
    nativeLimitShown_ = shown;
    updateNativeLimitObserver();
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
                model.service_->setNativeChargeLimitLive(static_cast<double>(*limit));
        }));
}

// MARK: - Settings push

void BatteryModel::restartSettingsDebounce() {
    pendingSettingsPush_.cancel();
    pendingSettingsPush_ = scheduler_.postAfter(kSettingsDebounce, [self = QPointer(this)] {
        if (self)
            self->syncSettingsToDaemon();
    });
}

DaemonSettings BatteryModel::currentSettings() const {
    DaemonSettings settings = settings_->record();
    settings.scheduleRulesJSON = schedule_->rulesJSON().value_or(QStringLiteral("[]"));
    return settings;
}

void BatteryModel::syncSettingsToDaemon() {
    // Until the service has told its state, the model holds only defaults for what the service keeps
    // (the user's limit among them): pushed now, they would overwrite the user's stored values. The
    // push waits for the first state record, which the model takes in first.
    if (daemonClient_ && !heardFromService_) {
        settingsPushHeld_ = true;
        return;
    }
    const WallTime now = scheduler_.wallNow();
    commands_->setLastSettingsPushDate(now);
    const DaemonSettings settings = currentSettings();
    // Kept for the actions run from outside the application, which start from the user's record.
    if (!savedSettings::store(*preferences_, settings))
        logger_.error(QStringLiteral("Could not keep the settings record in the preferences"));
    if (daemonClient_)
        daemonClient_->updateSettings(settings);
    fleetLink_->mirrorProfile(ProfileMirror{settings.customChargeLimit, settings.isAppleRecommendedMode,
                                            settings.lowBatteryLimit, settings.customHysteresis, settings.notifyOnHeat,
                                            settings.stopChargingOnSleep, settings.isSmartContextEnabled,
                                            settings_->profileEditedAt(), now});
}

void BatteryModel::setRemoteChargeLimit(const QString& deviceID, double limit,
                                        std::function<void(std::optional<QString>)> done) {
    if (!remotecommand::accepts(remotecommand::kChargeLimitRange, limit)) {
        fleet_->setLastCommandDeliveryError(QStringLiteral("Not sent: a limit must lie between %1 and %2")
                                                .arg(remotecommand::kChargeLimitRange.lo)
                                                .arg(remotecommand::kChargeLimitRange.hi));
        if (done)
            done(fleet_->lastCommandDeliveryError());
        return;
    }
    fleet_->setLastCommandDeliveryError(std::nullopt);
    RemoteCommand command;
    command.limit = limit;
    // A limit of its own is the custom limit: the Apple-recommended mode gives way to it.
    command.mode = false;
    command.targetDeviceID = deviceID;
    fleetLink_->sendRemoteCommand(std::move(command),
                                  [self = QPointer(this), done = std::move(done)](std::optional<QString> notDelivered) {
                                      if (self && notDelivered)
                                          self->fleet_->setLastCommandDeliveryError(notDelivered);
                                      if (done)
                                          done(std::move(notDelivered));
                                  });
}

void BatteryModel::toggleTemporaryOverride() {
    ModelSettings& settings = *settings_;
    // The full charge is the override alone: the user's limit stays saved as it is, and is the one in
    // force again when the charge ends, whoever ends it.
    settings.setIsTemporaryOverrideEnabled(!settings.isTemporaryOverrideEnabled());
    noticeLink_->applyVisualLogic(*this);
    syncSettingsToDaemon();
}

void BatteryModel::toggleAppleRecommendedMode() {
    settings_->setIsAppleRecommendedModeEnabled(!settings_->isAppleRecommendedModeEnabled());
    noticeLink_->applyVisualLogic(*this);
    syncSettingsToDaemon();
}
