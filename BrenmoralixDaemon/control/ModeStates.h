#pragma once

#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/CalibrationPhase.h"
#include "platform/clock/Scheduler.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>

// The state values of the modes that own a part of the charge decision: discharge and sailing,
// the calibration cycle, precision hold. Each is owned and changed by its component; the tier pass,
// the state assembly and the settings ingestion only read them. They sit here, below every
// component, so that a reader needs none of the components' headers to see them.

enum class SailingState { idle, paused };

QString rawValue(SailingState state);
std::optional<SailingState> sailingStateFromRawValue(QStringView text);

// The discharge and sailing modes as the tier pass and the state record read them.
struct DischargeSailingState {
    bool isDischargeActive = false;
    double dischargeTarget = 80;
    std::optional<platform::WallTime> dischargeStartTime;
    double dischargeStartPercent = 0;
    bool isSailingModeActive = false;
    double sailingLimit = 80;
    double sailingHysteresis = 5;
    // Kept by the tier pass: paused holds charging off until the band's floor.
    SailingState sailingState = SailingState::idle;
};

// The calibration cycle as the tier pass and the state record read it.
struct CalibrationStatus {
    CalibrationPhase phase = CalibrationPhase::idle;
    // The limit the run restores when it ends: the user's latest choice.
    double savedLimit = 80;
    std::optional<platform::WallTime> startTime;
    double startPercentage = 0;
    // The end of the rest at full; set only while the run rests.
    std::optional<platform::WallTime> phaseEndTime;
    // Why the run waits: "acLost", "thermal" or "unplugToDischarge"; empty while it goes on.
    QString pauseReason;
    // The override guard saw the charge pass the limit in force (shown as the guard being active).
    bool guardFired = false;
    bool thermalPausedNotified = false;
    bool powerLossNotified = false;
    bool unplugRequestedNotified = false;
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

// Precision hold: holding at macOS's own limit after the battery overshot it.
struct PrecisionHoldState {
    bool isActive = false;
    // macOS's limit as last read or written; none when unknown.
    std::optional<std::uint8_t> cachedNativeLimit;
    int overshootCount = 0;
    int stabilizeCount = 0;
    std::optional<platform::MonotonicTime> cooldownEnd;
    // The distant past until the service first writes macOS's own limit.
    platform::MonotonicTime lastNativeLimitWriteTime{};

    // A hold that outlived its cause ends, and the limit it held is forgotten.
    void clearStale() {
        isActive = false;
        cachedNativeLimit.reset();
    }

    // Our own write of macOS's limit: a changed value opens the observer's debounce window, so the
    // write is not mistaken for the user's.
    void noteOwnLimitWrite(std::uint8_t limit, platform::MonotonicTime now) {
        if (!cachedNativeLimit || *cachedNativeLimit != limit)
            lastNativeLimitWriteTime = now;
        cachedNativeLimit = limit;
    }
};
