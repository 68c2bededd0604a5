#include "Brenmoralix/pages/insight/InsightBindings.h"

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/pages/insight/HealthPageModel.h"
#include "Brenmoralix/pages/insight/NotificationsPageModel.h"
#include "Brenmoralix/pages/insight/OverviewPageModel.h"
#include "Brenmoralix/pages/insight/PowerFlowPageModel.h"
#include "Brenmoralix/pages/insight/ThermalPageModel.h"

#include "core/model/BatteryModel.h"
#include "core/model/ModelProperties.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

InsightBindings::InsightBindings(BatteryModel& model, platform::Preferences& preferences, ReadHardware readHardware,
                                 Pages pages, platform::Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler), readHardware_(std::move(readHardware)),
      readQueue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.registry"))) {
    if (pages.overview)
        bindOverview(model, *pages.overview);
    if (pages.health)
        bindHealth(model, *pages.health);
    if (pages.thermal)
        bindThermal(model, *pages.thermal);
    if (pages.powerFlow)
        bindPowerFlow(model, *pages.powerFlow);
    if (pages.notifications)
        bindNotifications(model, preferences, *pages.notifications);
}

InsightBindings::~InsightBindings() = default;

template <class Page> void InsightBindings::readHardwareFor(Page& page) {
    if (!readHardware_)
        return;
    auto deliver = model::onMainQueue<std::optional<HardwareBatteryInfo>>(
        scheduler_, &page,
        [](Page& target, const std::optional<HardwareBatteryInfo>& info) { target.setHardwareInfo(info); });
    readQueue_->async([read = readHardware_, deliver = std::move(deliver)] { deliver(read()); });
}

void InsightBindings::bindOverview(BatteryModel& model, OverviewPageModel& page) {
    BatteryLiveState* live = model.live();
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    ChargeScheduleManager* schedule = model.schedule();
    auto* inputs = new InputsBinding(
        page,
        [live, settings, service, schedule] {
            OverviewInputs in;
            in.percentage = live->percentage();
            in.charging = live->chargingState() == ChargingState::charging;
            in.thermalState = int(live->thermalState());
            in.timeToFull = live->timeToFull();
            in.timeToEmpty = live->timeToEmpty();
            in.timeToLimit = live->timeToLimit();
            in.limitEnabled = settings->isAppleRecommendedModeEnabled();
            in.chargeLimit = settings->customChargeLimit();
            in.precisionHold = service->isPrecisionHoldActive();
            in.nativeLimit = service->nativeChargeLimit();
            in.overrideReason = service->chargeOverrideReason();
            in.adaptiveModeEnabled = settings->isAdaptiveModeEnabled();
            in.history = service->history();
            in.powerDrainJSON = service->powerDrainJSON();
            in.scheduleRules = schedule->rules();
            return in;
        },
        this);
    inputs->follow(live, &BatteryLiveState::percentageChanged, &BatteryLiveState::chargingStateChanged,
                   &BatteryLiveState::thermalStateChanged, &BatteryLiveState::timeToFullChanged,
                   &BatteryLiveState::timeToEmptyChanged, &BatteryLiveState::timeToLimitChanged);
    inputs->follow(settings, &ModelSettings::isAppleRecommendedModeEnabledChanged,
                   &ModelSettings::customChargeLimitChanged, &ModelSettings::isAdaptiveModeEnabledChanged);
    inputs->follow(service, &ServiceState::isPrecisionHoldActiveChanged, &ServiceState::nativeChargeLimitChanged,
                   &ServiceState::chargeOverrideReasonChanged, &ServiceState::historyChanged,
                   &ServiceState::powerDrainJSONChanged);
    inputs->follow(schedule, &ChargeScheduleManager::rulesChanged);
    inputs->refresh();
    connect(&page, &OverviewPageModel::hardwareReadRequested, this, [this, &page] { readHardwareFor(page); });
    connect(&page, &OverviewPageModel::ruleCreationRequested, schedule,
            [schedule](const ChargeScheduleRule& rule) { schedule->addRule(rule); });
}

void InsightBindings::bindHealth(BatteryModel& model, HealthPageModel& page) {
    ServiceState* service = model.service();
    auto* inputs = new InputsBinding(
        page,
        [service] {
            HealthInputs in;
            in.history = service->history();
            in.eightyPercentDate = service->healthForecast80pctDate();
            in.forecastConfidence = service->healthForecastConfidence();
            return in;
        },
        this);
    inputs->follow(service, &ServiceState::historyChanged, &ServiceState::healthForecast80pctDateChanged,
                   &ServiceState::healthForecastConfidenceChanged);
    inputs->refresh();
    connect(&page, &HealthPageModel::historyFetchRequested, &model, &BatteryModel::fetchHistory);
    connect(&page, &HealthPageModel::hardwareReadRequested, this, [this, &page] { readHardwareFor(page); });
}

void InsightBindings::bindThermal(BatteryModel& model, ThermalPageModel& page) {
    ServiceState* service = model.service();
    BatteryLiveState* live = model.live();
    auto* inputs = new InputsBinding(
        page,
        [service, live] {
            ThermalInputs in;
            in.history = service->history();
            in.thermalState = int(live->thermalState());
            return in;
        },
        this);
    inputs->follow(service, &ServiceState::historyChanged);
    inputs->follow(live, &BatteryLiveState::thermalStateChanged);
    inputs->refresh();
    connect(&page, &ThermalPageModel::historyFetchRequested, &model, &BatteryModel::fetchHistory);
}

void InsightBindings::bindPowerFlow(BatteryModel& model, PowerFlowPageModel& page) {
    BatteryLiveState* live = model.live();
    auto* inputs = new InputsBinding(
        page,
        [live] {
            PowerFlowInputs in;
            in.acWatts = live->acWatts();
            in.batteryWatts = live->batteryWatts();
            in.charging = live->chargingState() == ChargingState::charging;
            in.powerSource = live->powerSource();
            return in;
        },
        this);
    inputs->follow(live, &BatteryLiveState::acWattsChanged, &BatteryLiveState::batteryWattsChanged,
                   &BatteryLiveState::chargingStateChanged, &BatteryLiveState::powerSourceChanged);
    inputs->refresh();
}

void InsightBindings::bindNotifications(BatteryModel& model, platform::Preferences& preferences,
                                        NotificationsPageModel& page) {
    ModelSettings* settings = model.settings();
    auto* inputs = new InputsBinding(
        page,
        [settings, &preferences] {
            NotificationsInputs in;
            in.notifyOnLimit = settings->notifyOnLimit();
            in.notifyOnHeat = settings->notifyOnHeat();
            in.notifyOnCycle = settings->notifyOnCycle();
            in.notifyOnPowerChange = settings->notifyOnPowerChange();
            in.hasSeenStyleTip = preferences.boolValue(QString(kNotificationStyleTipSeenKey)).value_or(false);
            return in;
        },
        this);
    inputs->follow(settings, &ModelSettings::notifyOnLimitChanged, &ModelSettings::notifyOnHeatChanged,
                   &ModelSettings::notifyOnCycleChanged, &ModelSettings::notifyOnPowerChangeChanged);
    inputs->refresh();
    connect(&page, &NotificationsPageModel::noticeEdited, settings,
            [settings](NotificationsPageModel::Notice notice, bool on) {
                switch (notice) {
                case NotificationsPageModel::Notice::limit:
                    settings->setNotifyOnLimit(on);
                    break;
                case NotificationsPageModel::Notice::heat:
                    settings->setNotifyOnHeat(on);
                    break;
                case NotificationsPageModel::Notice::cycle:
                    settings->setNotifyOnCycle(on);
                    break;
                case NotificationsPageModel::Notice::powerChange:
                    settings->setNotifyOnPowerChange(on);
                    break;
                }
            });
    connect(&page, &NotificationsPageModel::styleTipDismissed, this, [&preferences, inputs] {
        preferences.setBool(QString(kNotificationStyleTipSeenKey), true);
        inputs->refresh();
    });
}
