/*
 * Connects the insight pages to the battery model. For each page that is given, the constructor
 * sets up an InputsBinding that ties fields of the page's inputs to properties of the model, and
 * connects the page's signals, where it has requests to make, back to the model, the schedule, the
 * preferences or the hardware reader. Data thus flows to the pages through their inputs, and
 * requests flow back as signals. Hardware facts take a path of their own: they are read on a
 * serial queue and handed to the page's setHardwareInfo().
 */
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

namespace {

// The pages want a yes or no where the live state holds one of several charging states; any state
// but charging counts as no.
bool chargingNow(const BatteryLiveState& live) {
    return live.chargingState() == ChargingState::charging;
}

} // namespace

// A null page is skipped, so a caller may bind just the pages it has. The model, the preferences
// and the scheduler are used by reference after construction too, so they must outlive this
// object.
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

// Serves any page that has a setHardwareInfo() taking the optional record. The call returns before
// the answer is there, and an empty answer is delivered like any other.
template <class Page> void InsightBindings::readHardwareFor(Page& page) {
    // Without a reader the request is dropped, and the page keeps the reading it has.
    if (!readHardware_)
        return;
    // The page's setter belongs to the main thread while the read runs on the queue, so the result
    // has to be carried back and cannot be set from the job itself.
    auto deliver = model::onMainQueue<std::optional<HardwareBatteryInfo>>(
        scheduler_, &page,
        [](Page& target, const std::optional<HardwareBatteryInfo>& info) { target.setHardwareInfo(info); });
    // The job holds its own copies of the reader and the delivery and does not capture this
    // object, so it needs none of its members when it runs. The queue is serial: requests from two
    // pages are read one after the other, never at once.
    readQueue_->async([read = readHardware_, deliver = std::move(deliver)] { deliver(read()); });
}

void InsightBindings::bindOverview(BatteryModel& model, OverviewPageModel& page) {
    BatteryLiveState* live = model.live();
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    ChargeScheduleManager* schedule = model.schedule();
    using In = OverviewInputs;
    // Each row names a field of the inputs and the property it follows. The charging row is
    // written out because its field is a bool worked out by chargingNow(), so it has to name the
    // signal that tells of a change itself.
    new InputsBinding(page,
                      {
                          {&In::percentage, BRX_PROPERTY_OF(live, percentage)},
                          {&In::charging, live, chargingNow, &BatteryLiveState::chargingStateChanged},
                          {&In::powerSource, BRX_PROPERTY_OF(live, powerSource)},
                          {&In::thermalState, BRX_PROPERTY_OF(live, thermalState)},
                          {&In::timeToFull, BRX_PROPERTY_OF(live, timeToFull)},
                          {&In::timeToEmpty, BRX_PROPERTY_OF(live, timeToEmpty)},
                          {&In::timeToLimit, BRX_PROPERTY_OF(live, timeToLimit)},
                          {&In::limitEnabled, BRX_PROPERTY_OF(settings, isAppleRecommendedModeEnabled)},
                          {&In::chargeLimit, BRX_PROPERTY_OF(settings, customChargeLimit)},
                          {&In::precisionHold, BRX_PROPERTY_OF(service, isPrecisionHoldActive)},
                          {&In::nativeLimit, BRX_PROPERTY_OF(service, nativeChargeLimit)},
                          {&In::overrideReason, BRX_PROPERTY_OF(service, chargeOverrideReason)},
                          {&In::adaptiveModeEnabled, BRX_PROPERTY_OF(settings, isAdaptiveModeEnabled)},
                          {&In::history, BRX_PROPERTY_OF(service, history)},
                          {&In::powerDrainJSON, BRX_PROPERTY_OF(service, powerDrainJSON)},
                          {&In::scheduleRules, BRX_PROPERTY_OF(schedule, rules)},
                      },
                      this);
    // The page is captured by reference, which holds because it is also the sender: the connection
    // ends with the page, or with this object if that goes first.
    connect(&page, &OverviewPageModel::hardwareReadRequested, this, [this, &page] { readHardwareFor(page); });
    // With the schedule as the context, the connection ends when the schedule is destroyed, and
    // the captured pointer is not used after that. The page only asks for the rule; adding it is
    // left to the schedule.
    connect(&page, &OverviewPageModel::ruleCreationRequested, schedule,
            [schedule](const ChargeScheduleRule& rule) { schedule->addRule(rule); });
}

void InsightBindings::bindHealth(BatteryModel& model, HealthPageModel& page) {
    ServiceState* service = model.service();
    using In = HealthInputs;
    // The forecast's date and its confidence are both bound because the page needs the pair: it
    // shows the date only from a confidence of 0.3 upwards and otherwise turns to the history.
    new InputsBinding(page,
                      {
                          {&In::history, BRX_PROPERTY_OF(service, history)},
                          {&In::eightyPercentDate, BRX_PROPERTY_OF(service, healthForecast80pctDate)},
                          {&In::forecastConfidence, BRX_PROPERTY_OF(service, healthForecastConfidence)},
                      },
                      this);
    // The signal brings nothing back to the page; new samples reach it through the history row
    // above.
    connect(&page, &HealthPageModel::historyFetchRequested, &model, &BatteryModel::fetchHistory);
    connect(&page, &HealthPageModel::hardwareReadRequested, this, [this, &page] { readHardwareFor(page); });
}

void InsightBindings::bindThermal(BatteryModel& model, ThermalPageModel& page) {
    ServiceState* service = model.service();
    BatteryLiveState* live = model.live();
    using In = ThermalInputs;
    // The state of the moment comes from the live readings and the past from the service's
    // history, so the two can change independently.
    new InputsBinding(page,
                      {
                          {&In::history, BRX_PROPERTY_OF(service, history)},
                          {&In::thermalState, BRX_PROPERTY_OF(live, thermalState)},
                      },
                      this);
    connect(&page, &ThermalPageModel::historyFetchRequested, &model, &BatteryModel::fetchHistory);
}

void InsightBindings::bindPowerFlow(BatteryModel& model, PowerFlowPageModel& page) {
    BatteryLiveState* live = model.live();
    using In = PowerFlowInputs;
    // Only this machine's own reader measures the system's load: without it (or where the machine
    // measures none) the page says on mains that the load is not measured rather than take the
    // adapter's rating for it.
    new InputsBinding(page,
                      {
                          {&In::acWatts, BRX_PROPERTY_OF(live, acWatts)},
                          {&In::batteryWatts, BRX_PROPERTY_OF(live, batteryWatts)},
                          {&In::charging, live, chargingNow, &BatteryLiveState::chargingStateChanged},
                          {&In::powerSource, BRX_PROPERTY_OF(live, powerSource)},
                          {&In::systemWatts, BRX_PROPERTY_OF(live, systemWatts)},
                      },
                      this);
}

// Binds the page in two ways: the tip's flag goes through the inputs, while the notification
// settings are handed to the page's own settings object. The preferences are captured by reference
// below and must outlive the connection.
void InsightBindings::bindNotifications(BatteryModel& model, platform::Preferences& preferences,
                                        NotificationsPageModel& page) {
    ModelSettings* settings = model.settings();
    using In = NotificationsInputs;
    // The tip's preference has no change signal: the binding reads it again when the page dismisses
    // the tip.
    auto* inputs =
        new InputsBinding(page,
                          {
                              {&In::hasSeenStyleTip, &preferences,
                               [](const platform::Preferences& stored) {
                                   // A preference that was never stored counts as not seen, so a
                                   // new user gets the tip.
                                   return stored.boolValue(QString(kNotificationStyleTipSeenKey)).value_or(false);
                               }},
                          },
                          this);
    // The settings object is bound straight to the model's settings and has no row in the inputs.
    page.settings()->bind(*settings);
    connect(&page, &NotificationsPageModel::styleTipDismissed, this, [&preferences, inputs] {
        // Stored before the refresh, which reads the preference again; the other way round it
        // would read the old value and the tip would stay.
        preferences.setBool(QString(kNotificationStyleTipSeenKey), true);
        inputs->refresh();
    });
}
