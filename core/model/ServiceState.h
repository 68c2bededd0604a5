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
#include <vector>

Q_DECLARE_METATYPE(CalibrationPhase)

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
    BRX_OBSERVABLE(bool, isDischargeActive, IsDischargeActive, false)
    BRX_OBSERVABLE(double, dischargeTarget, DischargeTarget, 80)
    BRX_OBSERVABLE(bool, isSailingModeActive, IsSailingModeActive, false)
    BRX_OBSERVABLE(double, calibrationStartPercentage, CalibrationStartPercentage, 0)
    BRX_OBSERVABLE(bool, isSmartSystemModeActive, IsSmartSystemModeActive, false)
    // Whether macOS's own charge limit can be read here; the model polls it while this holds.
    BRX_OBSERVABLE(bool, smartSystemModeSupported, SmartSystemModeSupported, false)
    BRX_OBSERVABLE(bool, isPrecisionHoldActive, IsPrecisionHoldActive, false)
    BRX_OBSERVABLE(bool, isCalibrationGuardActive, IsCalibrationGuardActive, false)
    BRX_OBSERVABLE(qint64, calibrationMinutesRemaining, CalibrationMinutesRemaining, 0)
    // The end of the current calibration phase as the state record carries it.
    BRX_OBSERVABLE(double, calibrationPhaseEndTime, CalibrationPhaseEndTime, 0)
    BRX_OBSERVABLE(bool, nativeLimitConflict, NativeLimitConflict, false)
    BRX_OBSERVABLE(QString, chargeOverrideReason, ChargeOverrideReason, {})
    BRX_OBSERVABLE(bool, calibrationRecommended, CalibrationRecommended, false)
    BRX_OBSERVABLE(bool, calibrationUrgent, CalibrationUrgent, false)
    BRX_OBSERVABLE(QStringList, calibrationRecommendationReasons, CalibrationRecommendationReasons, {})
    BRX_OBSERVABLE_OPTIONAL(WallTime, healthForecast80pctDate, HealthForecast80pctDate)
    BRX_OBSERVABLE(double, healthForecastConfidence, HealthForecastConfidence, 0)
    BRX_OBSERVABLE(double, cyclesPerWeek, CyclesPerWeek, 0)
    BRX_OBSERVABLE(double, thermalStressScore, ThermalStressScore, 0)
    BRX_OBSERVABLE_OPTIONAL(WallTime, suggestedCalibrationWindow, SuggestedCalibrationWindow)
    // A PowerDrainReport as JSON; empty when there is none.
    BRX_OBSERVABLE(QString, powerDrainJSON, PowerDrainJSON, {})
    // Why the service could not save the settings it holds (a full disk); empty when it has them.
    BRX_OBSERVABLE(QString, settingsSaveFailure, SettingsSaveFailure, {})
    // macOS's own limit as last read, in percent.
    BRX_OBSERVABLE_OPTIONAL(double, nativeChargeLimitLive, NativeChargeLimitLive)
};
