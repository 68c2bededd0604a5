/*
 * Picks a charging profile from heat, hour and power source, and writes it to the settings in
 * force. evaluate() is the entry point: it yields to a running calibration, discharge or sailing,
 * then tests heat, then lets a recommended calibration start, and only then chooses between the
 * night and standard profiles through apply(). The calibration part keeps its refusal count and
 * last attempt in the preferences, so probe() has to load them before the first evaluation. An
 * automatic start, and a user's start while the mode is on, first leave the night profile.
 */
#include "BrenmoralixDaemon/control/AdaptiveMode.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/TierEngine.h"

#include <QDateTime>

#include <chrono>

const AdaptiveMode::Profile AdaptiveMode::kThermal{60, false, true,
                                                   QStringLiteral("[ADAPTIVE] Thermal protection: limit → 60%")};
// No value for the recommended switch: going into the night profile keeps whatever it was, while
// the other two profiles turn it on.
const AdaptiveMode::Profile AdaptiveMode::kNight{kStorageLimit, true, std::nullopt,
                                                 QStringLiteral("[ADAPTIVE] Night mode: storage limit → 50%")};
const AdaptiveMode::Profile AdaptiveMode::kStandard{80, false, true,
                                                    QStringLiteral("[ADAPTIVE] Standard: daily protection → 80%")};

namespace {

int localHour(platform::WallTime now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time().hour();
}

} // namespace

AdaptiveMode::AdaptiveMode(Links links) : links_(links) {}

// A missing count reads as 0 and a missing date as no attempt, so a first run is not held back by
// the 24-hour wait.
void AdaptiveMode::probe() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    failureCount_ = int(links_.preferences.integerValue(kFailureCountKey).value_or(0));
    lastAttempt_ = links_.preferences.dateValue(kLastAttemptKey);
}

bool AdaptiveMode::inCalibrationWindow(const CalibrationAutomationSettings& settings, int hour) {
    if (settings.windowMode == CalibrationAutomationSettings::WindowMode::systemManaged)
        return isNight(hour);
    const qint64 start = settings.customStartHour;
    const qint64 end = settings.customEndHour;
    if (start == end)
        return true;
    if (start < end)
        return start <= hour && hour < end;
    // The hours pass midnight, the end hour excluded: with 22 to 7, hour 23 meets the first test
    // and hour 3 the second, while 7 and 12 meet neither.
    return hour >= start || hour < end;
}

void AdaptiveMode::evaluate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!links_.settings->isAdaptiveModeEnabled)
        return;
    // A calibration, a discharge or sailing decides the limit while it runs; a calibration until it
    // has given the limit back, so its last phase too.
    const DischargeSailingState& modes = links_.sailing.modes();
    if (calibrationUnderway() || modes.isDischargeActive || modes.isSailingModeActive)
        return;

    const KXBatteryState& record = links_.charge.record();
    // Heat is tested ahead of calibration and hour, so a hot Mac neither starts a calibration here
    // nor changes the night latch.
    if (tier::isHot(record.thermalState)) {
        apply(kThermal, links_.settings->notifyOnHeat);
        return;
    }

    const int hour = localHour(links_.scheduler.wallNow());
    if (links_.calibration.status().recommended)
        considerCalibration(record, hour);
    // A run just started takes the charge from here: the profile of the hour comes back after it.
    if (calibrationUnderway())
        return;

    // At night on battery the latch keeps its value: unplugged at 23:00 after an evaluation on
    // mains, the Mac stays on the night profile; on battery since the afternoon, it stays on the
    // standard one until an evaluation sees mains power.
    if (!isNight(hour))
        nightLatched_ = false;
    else if (record.powerSource == tier::kOnMains)
        nightLatched_ = true;
    apply(nightLatched_ ? kNight : kStandard);
}

void AdaptiveMode::apply(const Profile& profile, bool noticeFirst) {
    const ChargeSettings& now = links_.settings.get();
    // A temporary override counts as a difference only for the non-storage profiles, where the
    // amend below clears it. Stopping on a match keeps repeated ticks from logging and running the
    // pass again.
    const bool matches = now.customChargeLimit == profile.limit && now.isStorageModeEnabled == profile.storage &&
                         (profile.storage || !now.isTemporaryOverride);
    if (matches)
        return;
    links_.settings.amend([&profile](ChargeSettings& next) {
        next.customChargeLimit = profile.limit;
        next.isStorageModeEnabled = profile.storage;
        next.isTemporaryOverride = false;
        if (profile.recommended)
            next.isAppleRecommendedMode = *profile.recommended;
    });
    links_.log.logEvent(profile.line);
    if (noticeFirst)
        links_.notices.send(notice::AdaptiveHeatProtection{});
    links_.charge.applyThresholdLogic();
}

void AdaptiveMode::considerCalibration(const KXBatteryState& record, int hour) {
    const CalibrationStatus& status = links_.calibration.status();
    const bool onMains = record.powerSource == tier::kOnMains;
    auto recommend = [&] {
        if (!status.needReasons.isEmpty())
            links_.notices.send(notice::CalibrationRecommended{status.urgent, status.needReasons.first()});
    };
    const std::optional<CalibrationAutomationSettings>& automation = status.automationSettings;
    if (!automation || !automation->isAutoTriggerEnabled) {
        if (onMains && isNight(hour))
            recommend();
        return;
    }
    const platform::WallTime now = links_.scheduler.wallNow();
    // A rolling 24 hours, not a calendar day: after an attempt at 23:10 the next can come at 23:10
    // the following night at the earliest.
    const bool recent = lastAttempt_ && now - *lastAttempt_ < std::chrono::hours(24);
    if (!inCalibrationWindow(*automation, hour) || recent) {
        recommend();
        return;
    }
    if (!onMains) {
        links_.log.logEvent(QStringLiteral("[AUTO-CALIB] Window open, skipped: on battery."));
        return;
    }
    links_.log.logEvent(QStringLiteral("[AUTO-CALIB] Window + power met. Starting (score: %1).").arg(status.needScore));
    // Recorded before the start is asked for, so a refused start, or a restart in between, still
    // uses up the day's attempt.
    lastAttempt_ = now;
    persistRuntimeState();
    standAsideForCalibration();
    startAutomaticCalibration();
}

// Storage mode is this mode's own while it is on (its night profile), not the user's, and the
// cycle refuses to start under it: left on, it would refuse every night's start until three
// refusals switched the trigger off. It steps back to the standard profile's limit, which the run
// saves and gives back at its end; no pass runs here, the run's start makes its own.
void AdaptiveMode::standAsideForCalibration() {
    if (!links_.settings->isStorageModeEnabled)
        return;
    links_.settings.amend([](ChargeSettings& next) {
        next.customChargeLimit = kStandard.limit;
        next.isStorageModeEnabled = false;
    });
}

void AdaptiveMode::startCalibrationForUser(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // Taken before the start, because a run that is accepted would change what
    // calibrationUnderway() answers. During a run the settings are left alone.
    const bool standsAside = links_.settings->isAdaptiveModeEnabled && !calibrationUnderway();
    if (standsAside)
        standAsideForCalibration();
    links_.calibration.startCalibration(
        [this, standsAside, reply = std::move(reply)](bool started, const std::optional<QString>& why) {
            if (!started && standsAside)
                evaluate();
            reply(started, why);
        });
}

bool AdaptiveMode::calibrationUnderway() const {
    return isCalibrationUnderway(links_.calibration.status().phase);
}

// The cycle's own start, past the client rate limit that guards the command.
void AdaptiveMode::startAutomaticCalibration() {
    links_.calibration.startCalibration([this](bool started, const std::optional<QString>&) {
        if (started) {
            // An accepted automatic start clears the count, so only refusals in a row add up to
            // the limit.
            failureCount_ = 0;
            persistRuntimeState();
            return;
        }
        ++failureCount_;
        persistRuntimeState();
        if (failureCount_ < kFailuresBeforeSelfDisable)
            return;
        if (std::optional<CalibrationAutomationSettings> off = links_.calibration.status().automationSettings) {
            off->isAutoTriggerEnabled = false;
            links_.calibration.saveAutomationSettings(*off);
        }
        links_.log.logEvent(QStringLiteral("[AUTO-CALIB] Auto-trigger self-disabled after 3 consecutive failures."));
        links_.notices.send(notice::CalibrationRecommended{
            true, QStringLiteral("Auto-calibration disabled after 3 failed attempts. Open Brenmoralix to re-enable.")});
    });
}

void AdaptiveMode::persistRuntimeState() {
    links_.preferences.setInteger(kFailureCountKey, failureCount_);
    if (lastAttempt_)
        links_.preferences.setDate(kLastAttemptKey, *lastAttempt_);
    else
        links_.preferences.remove(kLastAttemptKey);
}
