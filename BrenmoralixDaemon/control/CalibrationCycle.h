#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/control/ChargeSettings.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ModeStates.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/CalibrationPhase.h"
#include "platform/clock/Scheduler.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class SailingDischarge;

// The preference keys of a run and of the automation, in the service's own domain.
namespace calibration_keys {
inline const QString kPhase = QStringLiteral("app.brenmoralix.calibration.phase");
inline const QString kSavedLimit = QStringLiteral("app.brenmoralix.calibration.savedLimit");
inline const QString kStartTime = QStringLiteral("app.brenmoralix.calibration.startTime");
inline const QString kStartPercentage = QStringLiteral("app.brenmoralix.calibration.startPercentage");
inline const QString kPhaseEndTime = QStringLiteral("app.brenmoralix.calibration.phaseEndTime");
inline const QString kPauseReason = QStringLiteral("app.brenmoralix.calibration.pauseReason");
// The run's start and the rest's end on the boot clock (seconds since boot, time asleep included):
// what the run's intervals are measured on, while the two wall times above are what the user reads.
inline const QString kStartUptime = QStringLiteral("app.brenmoralix.calibration.startUptime");
inline const QString kPhaseEndUptime = QStringLiteral("app.brenmoralix.calibration.phaseEndUptime");
inline const QString kAutomation = QStringLiteral("com.brenmoralix.calibrationAutomation");
inline const QString kLastCalibrationDate = QStringLiteral("com.brenmoralix.lastCalibrationDate");
} // namespace calibration_keys

// The guided calibration of the battery's gauge: charge to full, discharge to 10 % on mains,
// charge to full again, rest an hour at full, then back to the user's limit. It keeps the Mac
// awake while it runs, stores its state after every change so that a restart of the service
// resumes it, reports its progress to the clients every minute and gives the user's limit back on
// every way out (finish, cancel, failure, a stale run found at start).
class CalibrationCycle {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        platform::Preferences& preferences;
        ServiceNotices& notices;
        SettingsInForce& settings;
        ChargeRequests& charge;
        SMCQueue& smcQueue;
        const platform::SystemInfo& systemInfo;
        // The discharge on mains: its assertion and the force-discharge key.
        SailingDischarge& discharge;
        platform::power::PowerAssertions& assertions;
        ServiceLifetime lifetime;
        // macOS's own limit (noted as the service's own write) and its charging overrides, as the
        // native-limit observer keeps them. Each of the functions below may be empty: it then does
        // nothing (or reads nothing).
        std::function<void(std::uint8_t)> writeMacOSLimit{};
        std::function<void()> disableOverrides{};
        std::function<void()> restoreOverrides{};
        // The battery's temperature in °C; none when it cannot be read.
        std::function<std::optional<double>()> batteryTemperature{};
        // Sends (phase, percentage, minutes left) to every client that takes progress.
        std::function<void(const QString&, double, qint64)> sendProgress{};
        // At the end of a finished run: the cycle count and health the need measures from.
        std::function<void()> saveNeedBaseline{};
    };

    static constexpr platform::Duration kRestDuration = platform::seconds(3600);
    static constexpr platform::Duration kChargeStallTimeout = platform::seconds(1800);
    static constexpr platform::Duration kProgressInterval = platform::seconds(60);
    static constexpr platform::Duration kStaleAfter = platform::seconds(12 * 3600);
    // How long the discharge phase waits for the charge to fall before it asks for the unplug.
    static constexpr platform::Duration kUnplugAfter = platform::seconds(180);
    // The finished run shows "completed" this long before it becomes idle.
    static constexpr platform::Duration kIdleAfterFinish = platform::seconds(3);
    static inline const QString kSleepAssertionName = QStringLiteral("BrenmoralixCalibration");

    explicit CalibrationCycle(Links links);
    ~CalibrationCycle();
    CalibrationCycle(const CalibrationCycle&) = delete;
    CalibrationCycle& operator=(const CalibrationCycle&) = delete;

    // At construction, after the stored limit was adopted: picks up the run that a restart
    // interrupted (or drops it when it is stale), then the automation settings.
    void probe();
    // At start, once the SMC is open: the picked-up run's hardware state is made again (the
    // inhibit, the force discharge, macOS's limit and CHLS, the assertions, the timers); a dropped
    // stale run has the user's limit written back to macOS and CHLS.
    void activate();

    const CalibrationStatus& status() const { return status_; }

    // Commands, already past the caller check and the rate limit.
    void startCalibration(ResultReply reply);
    void cancelCalibration(ResultReply reply);
    void blockCalibrationOverride(BoolReply reply);
    // Starts a run: (true, none) or (false, why not). The automatic start calls it too.
    std::pair<bool, std::optional<QString>> beginCalibrationCycle();

    // One step of a running cycle; the tier pass runs it while the phase is not idle.
    void runStep();
    // Minutes the current phase still needs (0 when idle or completed), judged from `state` (the
    // record being built) or from the record as it stands.
    qint64 estimateMinutesRemaining(const KXBatteryState& state);
    qint64 estimateMinutesRemaining() { return estimateMinutesRemaining(links_.charge.record()); }

    // Keeps the automation settings (stored) and shows them in the record.
    void saveAutomationSettings(const CalibrationAutomationSettings& settings);
    // A new user limit while a run is underway: the run restores it when it ends (at once in its
    // last phase, which has given the old one back already).
    void adoptLimitDuringRun(double limit);

    // The tier pass's outcomes.
    void setOverrideGuard(bool fired);
    void setThermalPauseNoticed(bool noticed);
    // The state record saw mains power go while a charging phase ran (stored at once).
    void pauseForPowerLoss();
    // The intelligence evaluation adds need points; they count only between runs.
    void raiseNeed(double points, const QStringList& reasons);
    // The need as its evaluation scored it (and the reset at the end of a finished run).
    void setNeed(double score, const QStringList& reasons);

private:
    double percentage() const { return links_.charge.record().percentage; }
    bool onMains() const;
    void logEvent(const QString& line) const { links_.log.logEvent(line); }

    // Persistence.
    void persist();
    void clearPersisted();
    void restoreInterruptedRun();
    void loadAutomationSettings();

    // The phase entries and the ways out.
    void advanceToDischargingPhase();
    void advanceToChargingSecondPhase();
    void advanceToCompletedPhase();
    void finalizeCompletion();
    void failRun(const QString& reason);
    // What cancel and failure share: the assertions go, charging is allowed, the saved limit is
    // given back everywhere, the stored run and the timers are dropped.
    void endRunGivingBackTheLimit();
    // The saved limit back in memory, in macOS's limit, in CHLS and in the stored limit.
    void restoreUserLimit(double limit);

    // The steps of each phase.
    bool resumeFromPause();
    void chargingPhaseStep(const QString& lossLine);
    void dischargingStep(double temperature);
    void restingStep();
    void completedStep();
    void pauseForLostPower(const QString& line);
    void pauseBeforeHeat(double temperature, const QString& what);

    // The hardware.
    void writeMacOSLimit(double limit);
    void disableOverrides();
    void restoreOverrides();
    void takeSleepAssertion(const QString& acquiredLine);
    void releaseSleepAssertion();
    void writeChargeInhibit(bool inhibit);
    void setChargeLimitToFull();
    void writeFirmwareLimit(double limit);
    void switchChargingOnWhenIdle();

    // The timers.
    void startProgressTimer();
    void stopTimers();
    void sendProgress();
    void scheduleChargePhaseWatchdog(CalibrationPhase expected, double lastPercent);
    void watchdogFired(CalibrationPhase expected, double lastPercent);

    qint64 estimateFromSlope(double soc);
    qint64 fallbackEstimate(double soc) const;

    Links links_;
    CalibrationStatus status_;
    platform::power::AssertionId sleepAssertionId_ = 0;
    platform::WorkItem progressTimer_;
    platform::WorkItem watchdog_;
    // The charge-phase watchdog is pending.
    bool watchdogArmed_ = false;
    platform::WorkItem idleAfterFinish_;
    // When the run started and when its rest ends, on the boot clock: a change of the wall clock
    // neither ends the rest early nor stretches it, nor makes a run look stale.
    std::optional<platform::MonotonicTime> started_;
    std::optional<platform::MonotonicTime> restEnd_;
    // What of the rest is left (none when no rest runs).
    std::optional<platform::Duration> restLeft() const;
    // The forced discharge of the discharge phase: when it began and from where. A restored run
    // takes them from its first step.
    std::optional<platform::MonotonicTime> dischargeStartTime_;
    double dischargeStartPercent_ = 0;
    // The last few charge samples of the slope estimate.
    std::vector<SlopePoint> slopePoints_;
    // What `probe` found for `activate` to finish: a run to resume, or the limit of a run that was
    // dropped (stale, or stopped while it finished) to give back to macOS and CHLS.
    bool resumeAtActivate_ = false;
    // A run taken up at start whose phase has not yet been checked against the first reading.
    bool recoveredUnchecked_ = false;
    std::optional<double> limitToGiveBack_;
};
