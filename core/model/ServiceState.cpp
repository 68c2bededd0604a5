/*
 * Stores what the service reports, each setter here assigning first and signalling second, so a
 * directly connected slot already reads the new value. The drain report, its advice and the
 * history list for the views are not cached: they are derived from the stored data on each call.
 */
#include "core/model/ServiceState.h"

ServiceState::ServiceState(QObject* parent) : QObject(parent) {}

// Each shown row expands to one setter call, while `byHand` and `none` rows expand to nothing. A
// list field holding "a||b" arrives as the two entries a and b.
void ServiceState::takeShownFields(const KXBatteryState& state) {
    BRX_BATTERY_STATE(BRX_SERVICE_STATE_TAKE)
}

void ServiceState::setHistory(std::vector<KXHistorySnapshot> value) {
    history_ = std::move(value);
    emit historyChanged();
}

void ServiceState::setCalibrationPhase(CalibrationPhase value) {
    calibrationPhase_ = value;
    emit calibrationPhaseChanged();
}

void ServiceState::setNativeChargeLimit(quint8 value) {
    nativeChargeLimit_ = value;
    emit nativeChargeLimitChanged();
}

std::optional<PowerDrainReport> ServiceState::powerDrainReport() const {
    return PowerDrainReport::fromJSON(powerDrainJSON_);
}

// An empty list means either no readable report or a drain of normal severity.
std::vector<DrainRecommendation> ServiceState::drainRecommendations() const {
    const auto report = powerDrainReport();
    if (!report || report->severity == DrainSeverity::normal)
        return {};
    return PowerDrainEngine::generateDrainInsights(*report);
}

QVariantList ServiceState::historyForViews() const {
    QVariantList samples;
    samples.reserve(static_cast<qsizetype>(history_.size()));
    for (const KXHistorySnapshot& sample : history_) {
        samples.append(QVariantMap{{QStringLiteral("timestamp"), model::viewTime(sample.timestamp)},
                                   {QStringLiteral("percentage"), sample.percentage},
                                   {QStringLiteral("health"), sample.health},
                                   {QStringLiteral("thermalState"), sample.thermalState},
                                   {QStringLiteral("isCharging"), sample.isCharging},
                                   {QStringLiteral("temperature"), sample.temperature}});
    }
    return samples;
}
