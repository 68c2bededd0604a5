#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/PowerDrainModels.h"
#include "core/model/ModelProperties.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <type_traits>
#include <vector>

Q_DECLARE_METATYPE(CalibrationPhase)

// The generators of the properties for the rows of BRX_BATTERY_STATE whose intake is `shown` or
// `shownOptional`, and of their copy from a record.
#define BRX_SERVICE_STATE_PROPERTY(key, type, start, from, rule, intake, ...)                                          \
    BRX_SERVICE_STATE_PROPERTY_##intake(key, __VA_ARGS__)
#define BRX_SERVICE_STATE_PROPERTY_shown(key, Name, viewType, viewStart) BRX_OBSERVABLE(viewType, key, Name, viewStart)
#define BRX_SERVICE_STATE_PROPERTY_shownOptional(key, Name, viewType) BRX_OBSERVABLE_OPTIONAL(viewType, key, Name)
#define BRX_SERVICE_STATE_PROPERTY_byHand(...)
#define BRX_SERVICE_STATE_PROPERTY_none(...)
#define BRX_SERVICE_STATE_TAKE(key, type, start, from, rule, intake, ...)                                              \
    BRX_SERVICE_STATE_TAKE_##intake(key, __VA_ARGS__)
#define BRX_SERVICE_STATE_TAKE_shown(key, Name, viewType, viewStart)                                                   \
    set##Name(::model::shownValue<viewType>(state.key));
#define BRX_SERVICE_STATE_TAKE_shownOptional(key, Name, viewType) set##Name(state.key);
#define BRX_SERVICE_STATE_TAKE_byHand(...)
#define BRX_SERVICE_STATE_TAKE_none(...)

namespace model {
// A field of the state record as its property holds it: the same value, or for a list, the text
// joined by "|" split again (empty pieces are dropped, the rest kept as they are).
template <class View, class Field> View shownValue(const Field& value) {
    if constexpr (std::is_same_v<View, QStringList>)
        return value.split(QLatin1Char('|'), Qt::SkipEmptyParts);
    else
        return value;
}
} // namespace model

// The model's copy of what the service reports: the link, the history, the running commands, the
// calibration, macOS's own limit, the forecasts and the drain report. Written by the intake of the
// service's state and by the commands' replies; the views only read it. Every write announces a
// change, also of an equal value. Main thread only.
class ServiceState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList history READ historyForViews NOTIFY historyChanged)
    Q_PROPERTY(QString calibrationPhaseName READ calibrationPhaseName NOTIFY calibrationPhaseChanged)
    Q_PROPERTY(int nativeChargeLimit READ nativeChargeLimitValue NOTIFY nativeChargeLimitChanged)

public:
    using WallTime = platform::WallTime;

    explicit ServiceState(QObject* parent = nullptr);

    const std::vector<KXHistorySnapshot>& history() const { return history_; } // oldest first
    void setHistory(std::vector<KXHistorySnapshot> value);
    CalibrationPhase calibrationPhase() const { return calibrationPhase_; }
    QString calibrationPhaseName() const { return rawValue(calibrationPhase_); }
    void setCalibrationPhase(CalibrationPhase value);
    quint8 nativeChargeLimit() const { return nativeChargeLimit_; } // 0 when none was read
    void setNativeChargeLimit(quint8 value);

    // Copies every field of the record that the application shows as it comes (the rows of
    // BRX_BATTERY_STATE whose intake is `shown` or `shownOptional`).
    void takeShownFields(const KXBatteryState& state);

    // The service's drain report and the advice for it; parsed afresh on every read.
    std::optional<PowerDrainReport> powerDrainReport() const;
    std::vector<DrainRecommendation> drainRecommendations() const;

signals:
    void historyChanged();
    void calibrationPhaseChanged();
    void nativeChargeLimitChanged();

private:
    // Each sample as a map with the record's field names, oldest first.
    QVariantList historyForViews() const;
    int nativeChargeLimitValue() const { return nativeChargeLimit_; }

    std::vector<KXHistorySnapshot> history_;
    CalibrationPhase calibrationPhase_ = CalibrationPhase::idle;
    quint8 nativeChargeLimit_ = 0;

    BRX_OBSERVABLE(bool, isDaemonConnected, IsDaemonConnected, false)
    // One property for each field of the state record the application shows as it comes.
    BRX_BATTERY_STATE(BRX_SERVICE_STATE_PROPERTY)
    // macOS's own limit as last read, in percent.
    BRX_OBSERVABLE_OPTIONAL(double, nativeChargeLimitLive, NativeChargeLimitLive)
    // The charge limit the service's last state record holds: the one it enforces, which a limit the
    // application set reaches only once the service took it in. None while the service is not heard.
    BRX_OBSERVABLE_OPTIONAL(double, appliedChargeLimit, AppliedChargeLimit)
};
