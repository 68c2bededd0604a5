#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationPhase.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

// Every notice the system raises, as a value: its name and the arguments its texts need. A sender
// builds one and hands it to `send`; the texts, id, level, category and gates of each live in
// core/services/NoticeCatalogue.cpp. To add a notice, add its struct here and its name to `Notice`
// below, then its `compose` there.
namespace notice {

struct ChargingPaused {};
struct ChargingResumed {};
struct CalibrationOpportunity {};
struct LowBattery {
    int limit = 0;
    int percentage = 0;
};
struct ApproachingLowBattery {
    int percentage = 0;
    int limit = 0;
};
struct Thermal {};
struct AdaptiveHeatProtection {};
struct OverrideComplete {};
struct PowerSource {
    QString to{}; // the source now in use, as the record names it
};
struct DischargeComplete {
    int targetPercentage = 0;
};
struct DischargeUnsupported {};
struct CalibrationOverrideAlert {
    int limit = 0;
    QString reason{};
};
struct CalibrationPhaseStarted {
    CalibrationPhase phase = CalibrationPhase::idle; // idle raises nothing
};
struct CalibrationPlugIn {};
struct CalibrationDrainComplete {};
struct CalibrationComplete {};
struct CalibrationChargerReconnected {};
struct CalibrationPowerLoss {};
struct CalibrationChargeStalled {};
struct CalibrationUnplugToDischarge {};
struct CalibrationThermalPause {
    QString thermalState{};
};
// At most once a day, whatever the caller.
struct CalibrationRecommended {
    bool urgent = false;
    QString topReason{};
};
struct SailingModePaused {
    int limit = 0;
};
struct SailingModeResumed {
    int resumeThreshold = 0;
};
struct SmartContextTravel {
    std::optional<QString> eventTitle{};
};
struct SleepChargingPaused {};
struct SleepChargingResumed {};
struct ExcessiveDrain {
    double watts = 0;
    double baseline = 0;
    QString topProcess{};
};
struct DisplayOn {
    int hours = 0;
};
struct SleepPrevention {
    int count = 0;
    QString topProcess{};
};
// Sent only on a Sunday from 08:00 to 10:59 local time, at most once in six days, over the newest
// 168 samples of the history (oldest first; none when empty). It is offered every minute and goes
// out once a week, so the history is read, and the report composed, only once its gates let it
// through, while it is being sent.
struct WeeklyReport {
    std::function<QList<KXHistorySnapshot>()> history{};
};

} // namespace notice

using Notice =
    std::variant<notice::ChargingPaused, notice::ChargingResumed, notice::CalibrationOpportunity, notice::LowBattery,
                 notice::ApproachingLowBattery, notice::Thermal, notice::AdaptiveHeatProtection,
                 notice::OverrideComplete, notice::PowerSource, notice::DischargeComplete, notice::DischargeUnsupported,
                 notice::CalibrationOverrideAlert, notice::CalibrationPhaseStarted, notice::CalibrationPlugIn,
                 notice::CalibrationDrainComplete, notice::CalibrationComplete, notice::CalibrationChargerReconnected,
                 notice::CalibrationPowerLoss, notice::CalibrationChargeStalled, notice::CalibrationUnplugToDischarge,
                 notice::CalibrationThermalPause, notice::CalibrationRecommended, notice::SailingModePaused,
                 notice::SailingModeResumed, notice::SmartContextTravel, notice::SleepChargingPaused,
                 notice::SleepChargingResumed, notice::ExcessiveDrain, notice::DisplayOn, notice::SleepPrevention,
                 notice::WeeklyReport>;
