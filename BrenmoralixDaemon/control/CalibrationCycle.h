#pragma once

#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/CalibrationPhase.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The calibration cycle as the tier pass and the state record read it.
struct CalibrationStatus {
    CalibrationPhase phase = CalibrationPhase::idle;
    // The limit the run restores when it ends: the user's latest choice.
    double savedLimit = 80;
    double startPercentage = 0;
    std::optional<platform::WallTime> phaseEndTime;
    QString pauseReason;
    // The override guard saw the charge pass the limit in force (shown as the guard being active).
    bool guardFired = false;
    bool thermalPausedNotified = false;
    bool powerLossNotified = false;
    std::optional<CalibrationAutomationSettings> automationSettings;
    // The calibration need: points with their reasons, and what they amount to.
    double needScore = 0;
    QStringList needReasons;
    bool recommended = false;
    bool urgent = false;

    // Mains power went while a charging phase ran: the run waits for it to come back.
    void pauseForPowerLoss() {
        pauseReason = QStringLiteral("acLost");
        powerLossNotified = true;
    }
    // The need as scored: its points and their reasons.
    void setNeed(double score, const QStringList& reasons) {
        needScore = score;
        needReasons = reasons;
        recommended = needScore > 3;
        urgent = needScore > 7;
    }
    // Need points from the intelligence evaluation; they count only between runs.
    void raiseNeed(double points, const QStringList& reasons) {
        if (points <= 0 || phase != CalibrationPhase::idle)
            return;
        setNeed(needScore + points, needReasons + reasons);
    }
};

// The guided calibration cycle with its persistence, its need and its progress. Not built yet: it
// stays idle, its commands answer that the feature is not available, and only the automation
// settings the application sends are kept (and shown in the record).
class CalibrationCycle {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        platform::Preferences& preferences;
        ServiceNotices& notices;
        SettingsInForce& settings;
        ChargeRequests& charge;
        // At the end of a finished run: the cycle count and health the need measures from.
        std::function<void()> saveNeedBaseline;
    };

    explicit CalibrationCycle(Links links);
    CalibrationCycle(const CalibrationCycle&) = delete;
    CalibrationCycle& operator=(const CalibrationCycle&) = delete;

    // At construction, after the stored limit was adopted: picks up a run that a restart
    // interrupted, then the automation settings.
    void probe();

    const CalibrationStatus& status() const { return status_; }

    // Commands, already past the caller check and the rate limit.
    void startCalibration(ResultReply reply);
    void cancelCalibration(ResultReply reply);
    void blockCalibrationOverride(BoolReply reply);

    // One step of a running cycle; the tier pass runs it while the phase is not idle.
    void runStep();
    // Keeps the automation settings and shows them in the record.
    void saveAutomationSettings(const CalibrationAutomationSettings& settings);
    // A new user limit while a run is going: the run restores it when it ends.
    void adoptLimitDuringRun(double limit);

    // The tier pass's outcomes.
    void setOverrideGuard(bool fired);
    void setThermalPauseNoticed(bool noticed);
    // The state record saw mains power go while a charging phase ran.
    void pauseForPowerLoss();
    // The intelligence evaluation adds need points; they count only between runs.
    void raiseNeed(double points, const QStringList& reasons);
    // The need as its evaluation scored it (and the reset at the end of a finished run).
    void setNeed(double score, const QStringList& reasons);

private:
    Links links_;
    CalibrationStatus status_;
};
