#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>

#include <optional>

// Adaptive mode: while the user has it on, it owns the limit and the three switches and picks them
// from the Mac's state: 60 % while it runs hot, 50 % in storage mode at night on mains, 80 %
// otherwise. Each change of profile runs the tier pass; an evaluation that changes nothing runs
// nothing. While a calibration is recommended it also recommends it to the user, or, with the
// automatic trigger on, starts one itself inside the user's window on mains: at most one attempt a
// day, and three refused starts in a row switch the trigger off. The attempt's time and the
// refusals in a row are kept across restarts. A run it starts takes precedence over its night
// profile: the profile steps aside for the run and comes back once the run has ended.
class AdaptiveMode {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        ServiceNotices& notices;
        SettingsInForce& settings;
        ChargeRequests& charge;
        const SailingDischarge& sailing;
        CalibrationCycle& calibration;
        platform::Preferences& preferences;
    };

    static inline const QString kFailureCountKey = QStringLiteral("com.brenmoralix.autoCalibrationFailureCount");
    static inline const QString kLastAttemptKey = QStringLiteral("com.brenmoralix.lastAutoAttemptDate");
    static constexpr int kFailuresBeforeSelfDisable = 3;

    struct Profile {
        double limit;
        bool storage;
        // The recommended switch it sets; none leaves it as it is.
        std::optional<bool> recommended;
        QString line;
    };
    static const Profile kThermal;
    static const Profile kNight;
    static const Profile kStandard;

    explicit AdaptiveMode(Links links);
    virtual ~AdaptiveMode() = default;
    AdaptiveMode(const AdaptiveMode&) = delete;
    AdaptiveMode& operator=(const AdaptiveMode&) = delete;

    // At construction: the automatic trigger's last attempt and its refusals in a row.
    void probe();
    // Runs after settings changes and on every enforcement tick while adaptive mode is on.
    virtual void evaluate();

    // Night is 22:00 to 06:59 local time.
    static bool isNight(int hour) { return hour >= 22 || hour < 7; }
    // Whether an automatic calibration may start at `hour`: the user's hours (the same hour twice
    // means all day; they may pass midnight), or the night when the system chooses.
    static bool inCalibrationWindow(const CalibrationAutomationSettings& settings, int hour);

    // The user's start of a calibration. Storage mode on while this mode is on is its night
    // profile, not the user's: it stands aside as it does for an automatic start, and is decided
    // again when the cycle refuses the start.
    void startCalibrationForUser(ResultReply reply);

    int autoCalibrationFailureCount() const { return failureCount_; }
    const std::optional<platform::WallTime>& lastAutoAttemptDate() const { return lastAttempt_; }

private:
    // Sets the profile's values unless they are in force already, then runs the pass; with
    // `noticeFirst` the heat-protection notice goes out before it.
    void apply(const Profile& profile, bool noticeFirst = false);
    // The recommendation notice, or the automatic start, while a calibration is recommended.
    void considerCalibration(const KXBatteryState& record, int hour);
    void standAsideForCalibration();
    void startAutomaticCalibration();
    bool calibrationUnderway() const;
    void persistRuntimeState();

    Links links_;
    // The night profile, once chosen on mains, holds until morning: it switches charging off
    // itself, so the charging flag cannot be what keeps it, and unplugging for a while at night
    // does not make the limit jump back and forth.
    bool nightLatched_ = false;
    int failureCount_ = 0;
    std::optional<platform::WallTime> lastAttempt_;
};
