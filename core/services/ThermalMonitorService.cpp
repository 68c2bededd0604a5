/*
 * Translates the platform's numeric thermal state into one of four states with a name and a
 * colour, and passes readings to a single callback. Readings come from the source's change handler
 * or from update(), and both paths meet in report(). Those that arrive while no callback is set
 * are dropped.
 */
#include "core/services/ThermalMonitorService.h"

namespace {

const std::array<QString, 4> kNames{QStringLiteral("Nominal"), QStringLiteral("Fair"), QStringLiteral("Serious"),
                                    QStringLiteral("Critical")};

} // namespace

QString ThermalMonitorService::rawValue(ThermalState state) {
    // The numeric value of the state is the index, so the names must stand in the order of the
    // enum's values.
    return kNames[static_cast<std::size_t>(state)];
}

std::optional<ThermalMonitorService::ThermalState>
ThermalMonitorService::thermalStateFromRawValue(const QString& name) {
    for (ThermalState state : allCases) {
        if (rawValue(state) == name)
            return state;
    }
    return std::nullopt;
}

ThermalMonitorService::ThermalState ThermalMonitorService::fromPlatformState(int state) {
    switch (state) {
    case platform::thermal::kThermalFair:
        return ThermalState::fair;
    case platform::thermal::kThermalSerious:
        return ThermalState::serious;
    case platform::thermal::kThermalCritical:
        return ThermalState::critical;
    // A number outside the three cases above reads as nominal, so it raises no alarm.
    default:
        return ThermalState::nominal;
    }
}

QString ThermalMonitorService::color(ThermalState state) {
    switch (state) {
    case ThermalState::nominal:
        return QStringLiteral("blue");
    case ThermalState::fair:
        return QStringLiteral("green");
    case ThermalState::serious:
        return QStringLiteral("orange");
    case ThermalState::critical:
        return QStringLiteral("red");
    }
    return QStringLiteral("blue");
}

ThermalMonitorService::ThermalMonitorService(std::shared_ptr<platform::thermal::ThermalStateSource> source)
    : source_(std::move(source)) {
    source_->setChangeHandler([this](int state) { report(state); });
}

ThermalMonitorService::~ThermalMonitorService() {
    // The handler captures `this`, so it is taken out here: the source is shared and may outlive
    // the service.
    source_->setChangeHandler({});
}

void ThermalMonitorService::startMonitoring(Callback onUpdate) {
    callback_ = std::move(onUpdate);
    // Runs after the callback is stored, so the caller gets the current state at once instead of
    // waiting for the first change.
    update();
}

void ThermalMonitorService::update() {
    report(source_->currentState());
}

void ThermalMonitorService::report(int platformState) {
    if (callback_)
        callback_(fromPlatformState(platformState));
}
