/*
 * Turns changes in the battery's state into notices, a shown charging state, a simulated charge
 * and one first history sample. Notices come from comparing the reading before with the reading
 * now, and the latches kept between calls stop a value that hovers near a threshold from repeating
 * them. In simulation a timer moves the charge and then applies the visual logic, whose charging
 * state gives the direction of the next step. The first sample takes its health from the battery
 * registry, through the same function that serves other callers.
 */
#include "core/model/ModelNoticeEngine.h"

#include "core/model/BatteryModel.h"

#include <QPointer>

#include <cmath>

namespace {

// A registry value that is a whole number; none for anything else.
std::optional<qint64> integerProperty(const QVariantMap& properties, const QString& key) {
    // The type is checked first because toLongLong would also convert a fraction or a numeric
    // text. A missing key gives an invalid value and so ends in the default case.
    const QVariant value = properties.value(key);
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

// Cuts the fraction off instead of rounding, so 19.9 is shown as 19.
QString whole(double value) {
    return QString::number(static_cast<qint64>(std::trunc(value)));
}

} // namespace

ModelNoticeEngine::ModelNoticeEngine(platform::Scheduler& scheduler,
                                     std::shared_ptr<platform::power::BatteryRegistry> registry,
                                     ModelNoticeOutlets outlets)
    : scheduler_(scheduler), registry_(std::move(registry)), outlets_(std::move(outlets)) {}

ModelNoticeEngine::~ModelNoticeEngine() {
    // The timer's callback holds a bare `this`, so it must not fire once the engine is gone.
    simulationTimer_.cancel();
}

// Without an outlet the notice is dropped, but the callers set their latches all the same.
void ModelNoticeEngine::post(const QString& title, const QString& body, const QString& identifier) {
    if (outlets_.post)
        outlets_.post(title, body, identifier);
}

void ModelNoticeEngine::checkNotificationTriggers(BatteryModel& model, const FollowedReading& before,
                                                  const FollowedReading& now) {
    // Whether the user wants a kind of notice is this Mac's choice; the figures are the followed Mac's.
    const ModelSettings& settings = *model.settings();
    const double p = now.percentage;
    const ChargingState c = now.chargingState;
    // A figure the followed Mac did not report is replaced by this Mac's own setting.
    const double limit = now.chargeLimit.value_or(settings.customChargeLimit());
    const double low = now.lowBatteryLimit.value_or(settings.lowBatteryLimit());
    const double hysteresis = now.hysteresis.value_or(settings.customHysteresis());
    const CalibrationPhase phase = now.calibrationPhase;
    const bool followed = model.fleet()->selectedDeviceID().has_value();
    const QString device = followed ? QStringLiteral("remote device") : QStringLiteral("device");

    // Posts on arrival at 10%, either by charge or by phase: 11 to 10 while draining posts, and so
    // does a drain that begins at 8. A further fall from 10 to 9 stays quiet. The calibration
    // notices depend on no user setting.
    if (phase == CalibrationPhase::dischargingToLow && p <= 10 &&
        (before.percentage > 10 || before.calibrationPhase != CalibrationPhase::dischargingToLow))
        post(QStringLiteral("Calibration: Plug In Now"),
             QStringLiteral("Battery is at %1%. Plug in the charger.").arg(whole(p)),
             QStringLiteral("cal_drain_done_remote"));
    if (phase != before.calibrationPhase) {
        if (phase == CalibrationPhase::completed)
            post(QStringLiteral("Calibration Complete"),
                 QStringLiteral("BMS recalibrated. Battery health readings are now accurate."),
                 QStringLiteral("cal_complete_remote"));
        else if (phase == CalibrationPhase::chargingToFullSecond)
            post(QStringLiteral("Calibration: Charging Phase"),
                 QStringLiteral("Battery reached 10% and is now charging to 100%."),
                 QStringLiteral("cal_charging_remote"));
    }
    // Both readings must name a source, so a source that becomes known for the first time is not
    // taken for a change.
    if (before.powerSource && now.powerSource && *before.powerSource != *now.powerSource &&
        settings.notifyOnPowerChange())
        post(QStringLiteral("Power Source Changed"),
             QStringLiteral("Your %1 is now on %2.").arg(device, *now.powerSource), QStringLiteral("power_change"));
    // One point of slack lets charging that stops just short count as reaching the limit: with a
    // limit of 80, stopping at 79 posts and stopping at 78 does not.
    if (c == ChargingState::idle && before.chargingState == ChargingState::charging && p >= limit - 1 &&
        !hasNotifiedLimitReached_ && settings.notifyOnLimit()) {
        post(QStringLiteral("Charge Limit Reached"),
             QStringLiteral("Battery protected at target. Your %1 is now running on AC.").arg(device),
             QStringLiteral("limit_reached"));
        hasNotifiedLimitReached_ = true;
    }
    // Needs the latch, so a resume is announced only after the limit notice it answers. With a
    // limit of 80 the charge must be under 79.
    if (c == ChargingState::charging && before.chargingState == ChargingState::idle && p < limit - 1 &&
        hasNotifiedLimitReached_ && settings.notifyOnLimit()) {
        post(QStringLiteral("Charging Resumed"),
             QStringLiteral("Battery below threshold. Your %1 has resumed charging.").arg(device),
             QStringLiteral("charging_resumed"));
        hasNotifiedLimitReached_ = false;
    }
    // Rearms the limit notice silently after a deep drop: limit 80 and band 5 give anything under
    // 70. It stands after the resume check, which still needs the latch when the same reading
    // brings both.
    if (p < limit - (hysteresis + 5))
        hasNotifiedLimitReached_ = false;

    const bool crossedLow = before.percentage > low && p <= low;
    // Being idle counts as well as crossing, so a Mac that was already low when first seen, or
    // that keeps draining, is still reported.
    if (p <= low && (crossedLow || c == ChargingState::idle) && followed && settings.notifyOnLowBattery()) {
        // One notice for each five-point step. With a threshold of 20, a charge of 20 falls in
        // bucket 4, 19 in bucket 3 and posts again, 17 is still in bucket 3 and stays quiet, and
        // 14 opens bucket 2. The bucket also goes into the identifier, as in low_battery_15.
        const qint64 bucket = static_cast<qint64>(std::trunc(p / 5));
        if (!lastNotifiedPercentage_ || static_cast<qint64>(std::trunc(*lastNotifiedPercentage_ / 5)) != bucket) {
            post(QStringLiteral("Remote Mac Battery Low"),
                 QStringLiteral("Your Remote Mac is at %1%. Consider plugging it in.").arg(whole(p)),
                 QStringLiteral("low_battery_%1").arg(bucket * 5));
            lastNotifiedPercentage_ = p;
        }
    }
    // The approach zone lies above the threshold and ends where the low notice takes over: for a
    // threshold of 20, from 25 down to just above 20.
    const bool crossedBand = before.percentage > low + 5 && p <= low + 5;
    if (p <= low + 5 && p > low && (crossedBand || c == ChargingState::idle) && settings.notifyOnLowBattery() &&
        followed && !hasNotifiedLowBatteryApproaching_) {
        hasNotifiedLowBatteryApproaching_ = true;
        post(QStringLiteral("Remote Mac Battery Approaching"),
             QStringLiteral("Your Remote Mac is at %1%. Low battery threshold (%2%) soon.").arg(whole(p), whole(low)),
             QStringLiteral("low_battery_approaching"));
    }
    // The two memories are cleared at different heights. With a threshold of 20 the low steps
    // start afresh above 25, but the approach notice only above 30, so a charge wavering around 25
    // does not repeat it.
    if (p > low + 5)
        lastNotifiedPercentage_.reset();
    if (p > low + 10)
        hasNotifiedLowBatteryApproaching_ = false;
}

void ModelNoticeEngine::applyVisualLogic(BatteryModel& model) {
    ModelSettings& settings = *model.settings();
    BatteryLiveState& live = *model.live();
    // The override shows charging until the charge is full, then switches itself off and lets the
    // ordinary rule below decide in the same call.
    if (settings.isTemporaryOverrideEnabled()) {
        if (live.percentage() < 100) {
            live.setChargingState(ChargingState::charging);
            return;
        }
        settings.setIsTemporaryOverrideEnabled(false);
    }
    if (!settings.isAppleRecommendedModeEnabled())
        return;
    // The user's own limit and band, as the service holds them.
    const double limit = settings.customChargeLimit();
    // Between the two bounds the state stays as it was, which keeps it from flipping at the limit.
    // With limit 80 and band 5, 80 turns idle, 75 to 80 changes nothing, and only below 75 does
    // charging show again.
    if (live.percentage() >= limit)
        live.setChargingState(ChargingState::idle);
    else if (live.percentage() < limit - settings.customHysteresis())
        live.setChargingState(ChargingState::charging);
}

void ModelNoticeEngine::handleModeChange(BatteryModel& model) {
    if (model.notices()->isSimulationModeEnabled()) {
        startSimulation(model);
        return;
    }
    // On leaving simulation the timer stops before the model is asked for real values, so no
    // simulated step lands on top of them.
    simulationTimer_.cancel();
    simulationTimer_ = {};
    model.requestReading();
    model.fetchInitialState();
}

void ModelNoticeEngine::startSimulation(BatteryModel& model) {
    // Cancelling first keeps a repeated call from leaving two timers that would double the pace.
    simulationTimer_.cancel();
    simulationTimer_ = scheduler_.repeating(kSimulationInterval, [this, target = QPointer<BatteryModel>(&model)] {
        if (target)
            updateBatteryLevel(*target);
    });
}

void ModelNoticeEngine::updateBatteryLevel(BatteryModel& model) {
    if (!model.notices()->isSimulationModeEnabled())
        return;
    BatteryLiveState& live = *model.live();
    double step = 0;
    if (live.chargingState() == ChargingState::idle && live.percentage() > 0)
        step = -1;
    else if (live.chargingState() == ChargingState::charging && live.percentage() < 100)
        step = 1;
    // The visual logic runs after the step so that it judges the new charge. It runs at 0 and 100
    // too, where no step is taken.
    if (step != 0)
        live.setPercentage(live.percentage() + step);
    applyVisualLogic(model);
}

// Listens for a single change. The connection sits in a shared pointer because its handle exists
// only after connect returns, while the callback needs it to disconnect itself.
void ModelNoticeEngine::recordInitialAnalytics(BatteryModel& model) {
    // The sample waits for the battery's first real reading; nothing is recorded before it.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        model.live(), &BatteryLiveState::percentageChanged, model.live(),
        [this, connection, target = QPointer<BatteryModel>(&model)] {
            // Disconnecting before posting keeps a second change, arriving before the posted work
            // runs, from queueing another sample.
            QObject::disconnect(*connection);
            // The reading's other values arrive in the same pass: read them after it.
            scheduler_.post([this, target] {
                if (!target)
                    return;
                const BatteryHealthReading reading = readBatteryHealth();
                // There is no second try after this, as the connection is already gone.
                if (!reading.health) {
                    logger_.info(QStringLiteral("recordInitialAnalytics: battery health unknown — no sample recorded"));
                    return;
                }
                logger_.info(
                    QStringLiteral("recordInitialAnalytics: health=%1% temp=%2°C")
                        .arg(QString::number(*reading.health, 'f', 1), QString::number(reading.temperature, 'f', 1)));
                const BatteryLiveState& live = *target->live();
                const KXHistorySnapshot sample{scheduler_.wallNow(),    live.percentage(), *reading.health,
                                               live.thermalStateName(), live.isCharging(), reading.temperature};
                if (outlets_.recordSample)
                    outlets_.recordSample(sample);
                // The service's history, once it has come, is the better one.
                if (target->service()->history().empty()) {
                    target->service()->setHistory({sample});
                    logger_.info(QStringLiteral("recordInitialAnalytics: history set to 1 entry"));
                }
            });
        });
}

BatteryHealthReading ModelNoticeEngine::readBatteryHealth() {
    if (!registry_)
        return {};
    const std::optional<QVariantMap> properties = registry_->copyProperties(platform::power::kSmartBatteryClass);
    return properties ? healthFromRegistry(*properties) : BatteryHealthReading{};
}

BatteryHealthReading ModelNoticeEngine::healthFromRegistry(const QVariantMap& properties) {
    BatteryHealthReading reading;
    const qint64 design = integerProperty(properties, QStringLiteral("DesignCapacity")).value_or(0);
    // The next key is tried only when the one before is missing or not a whole number. A zero is
    // kept and leaves the health unknown. A full capacity of 4500 against a design of 5000 gives
    // 90.
    std::optional<qint64> full = integerProperty(properties, QStringLiteral("AppleRawMaxCapacity"));
    if (!full)
        full = integerProperty(properties, QStringLiteral("NominalChargeCapacity"));
    if (!full)
        full = integerProperty(properties, QStringLiteral("MaxCapacity"));
    if (design > 0 && full && *full > 0)
        reading.health = static_cast<double>(*full) / static_cast<double>(design) * 100;
    // The raw value counts tenths of a kelvin: 3031 becomes 303.1 − 273.15 = 29.95 °C. Results
    // below freezing are raised to 0, and a raw value under 1 leaves the reading's default.
    if (const auto raw = integerProperty(properties, QStringLiteral("Temperature")); raw && *raw >= 1) {
        const double celsius = static_cast<double>(*raw) / 10 - 273.15;
        reading.temperature = celsius > 0 ? celsius : 0;
    }
    reading.cycleCount = integerProperty(properties, QStringLiteral("CycleCount")).value_or(0);
    return reading;
}
