/*
 * Takes the battery through a calibration run: charge to full, discharge to a floor, charge to
 * full again, rest at full, then come down to the user's own limit. runStep reads the latest
 * battery record and decides whether the present phase waits, pauses or hands over to the next;
 * the phase entries then switch charging, store the run and announce it. The run lives in status_
 * with its clock times beside it, and a copy in the preferences lets it outlast a restart. After a
 * restart probe() must come before activate(): the first only rebuilds the state, the second makes
 * the hardware writes that need an open SMC. State changes belong to the main queue, and SMC
 * writes are handed to the SMC queue.
 */
#include "BrenmoralixDaemon/control/CalibrationCycle.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/SailingDischarge.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"
#include "core/contract/ChargeDurationEstimator.h"
#include "core/contract/DateForms.h"
#include "core/contract/JsonCoding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

using namespace calibration_keys;

const QString kTag = QStringLiteral("[CALIBRATION] ");
// These reasons are stored as they stand and compared again after a restart. A stored reason that
// matches neither acLost nor thermal falls to the end of resumeFromPause, which clears it at once,
// so a changed spelling would let a paused run go on without its condition being met.
const QString kAcLost = QStringLiteral("acLost");
const QString kThermal = QStringLiteral("thermal");
const QString kUnplugToDischarge = QStringLiteral("unplugToDischarge");

// The charge the two charging phases aim for, the floor of the discharge, and the temperatures
// that pause a run before a charge or the rest and let it go on again.
constexpr double kFull = 99;
constexpr double kFloor = 10;
// The gap between the two temperatures keeps a battery near the upper one from pausing and
// resuming by turns: paused at 45.5, it is still paused at 40 and goes on at 38.
constexpr double kTooWarm = 45.0;
constexpr double kCoolEnough = 38.0;
// Neighbouring charge samples further apart than this (the Mac slept) say nothing of the slope.
constexpr double kSlopeGapSeconds = 300;
// The slope is taken over this many samples at the most, the newest ones, so that it follows the
// present speed and not the average of the whole phase.
constexpr std::size_t kSlopePoints = 5;
// The system's times to full and to empty mean "no estimate" outside this range.
constexpr qint64 kLongestSystemEstimate = 65534;

platform::WallTime wallTimeFromSeconds(double seconds) {
    return platform::WallTime(
        std::chrono::duration_cast<platform::WallTime::duration>(std::chrono::duration<double>(seconds)));
}

QString whole(double value) {
    return QString::number(wholePercent(value));
}

QString oneDecimal(double value) {
    return QString::number(value, 'f', 1);
}

// With this range 0, negative values and 65535 are refused, and the caller falls back to the
// measured slope.
bool systemEstimateUsable(qint64 minutes) {
    return minutes >= 1 && minutes <= kLongestSystemEstimate;
}

// Rounds towards zero and never goes below it: 59.9 minutes become 59, and an end that already
// lies 3 minutes back becomes 0.
qint64 truncatedNonNegative(double minutes) {
    return std::max<qint64>(0, static_cast<qint64>(std::trunc(minutes)));
}

// A boot-clock time stored as plain seconds means something only until the next reboot, which is
// why restoreInterruptedRun tests for the same boot before it uses one.
double secondsOf(platform::MonotonicTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

platform::MonotonicTime uptimeFromSeconds(double seconds) {
    return platform::MonotonicTime(
        std::chrono::duration_cast<platform::MonotonicTime::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace

CalibrationCycle::CalibrationCycle(Links links) : links_(std::move(links)) {}

// The timers' callbacks hold a bare pointer to this object, so they are cancelled here; the
// lifetime token they check covers a callback that runs all the same.
CalibrationCycle::~CalibrationCycle() {
    stopTimers();
    idleAfterFinish_.cancel();
}

bool CalibrationCycle::onMains() const {
    return links_.charge.record().powerSource == u"AC";
}

// --- persistence and restore -------------------------------------------------------------------------

void CalibrationCycle::persist() {
    platform::Preferences& p = links_.preferences;
    p.setString(kPhase, rawValue(status_.phase));
    p.setDouble(kSavedLimit, status_.savedLimit);
    if (status_.startTime)
        p.setDouble(kStartTime, contract::dates::secondsSince1970(*status_.startTime));
    p.setDouble(kStartPercentage, status_.startPercentage);
    if (status_.phaseEndTime)
        p.setDouble(kPhaseEndTime, contract::dates::secondsSince1970(*status_.phaseEndTime));
    if (status_.pauseReason.isEmpty())
        p.remove(kPauseReason);
    else
        p.setString(kPauseReason, status_.pauseReason);
    // Start and rest end are stored on both clocks because each fails in a different case: the
    // wall clock can be set while the service is down, and the boot clock starts again with the
    // machine.
    if (started_)
        p.setDouble(kStartUptime, secondsOf(*started_));
    if (restEnd_)
        p.setDouble(kPhaseEndUptime, secondsOf(*restEnd_));
}

void CalibrationCycle::clearPersisted() {
    // The date of the last calibration and the automation settings are left out on purpose of this
    // list's use: they belong to the user's history and choices, not to one run, and must outlast
    // it.
    for (const QString& key : {kPhase, kSavedLimit, kStartTime, kStartPercentage, kPhaseEndTime, kPauseReason,
                               kStartUptime, kPhaseEndUptime})
        links_.preferences.remove(key);
}

// Prefers the boot clock, which a change of the wall clock cannot shorten or stretch. The result
// is negative once the end has passed, and empty when no end is known, so callers have to handle
// both.
std::optional<platform::Duration> CalibrationCycle::restLeft() const {
    if (restEnd_)
        return *restEnd_ - links_.scheduler.monotonicNow();
    if (status_.phaseEndTime)
        return *status_.phaseEndTime - links_.scheduler.wallNow();
    return std::nullopt;
}

// Touches only preferences and in-memory state. Whatever the hardware needs is noted in
// limitToGiveBack_ or resumeAtActivate_ and done by activate().
void CalibrationCycle::probe() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    restoreInterruptedRun();
    loadAutomationSettings();
}

void CalibrationCycle::restoreInterruptedRun() {
    const platform::Preferences& p = links_.preferences;
    const std::optional<QString> stored = p.stringValue(kPhase);
    if (!stored)
        return;
    const std::optional<CalibrationPhase> phase = calibrationPhaseFromRawValue(*stored);
    if (!phase || *phase == CalibrationPhase::idle)
        return;
    // Zero stands for "not stored" in all the numbers read here, hence the tests for greater than
    // zero further down.
    const double savedLimit = p.doubleValue(kSavedLimit).value_or(0);
    const double startTime = p.doubleValue(kStartTime).value_or(0);
    const double startPercentage = p.doubleValue(kStartPercentage).value_or(0);
    const double phaseEndTime = p.doubleValue(kPhaseEndTime).value_or(0);
    const QString pauseReason = p.stringValue(kPauseReason).value_or(QString());
    const double startUptime = p.doubleValue(kStartUptime).value_or(0);
    const double phaseEndUptime = p.doubleValue(kPhaseEndUptime).value_or(0);
    const platform::WallTime now = links_.scheduler.wallNow();
    const platform::MonotonicTime uptime = links_.scheduler.monotonicNow();
    // The run's own record of the user's limit; the limit in force when it has none.
    const double userLimit = savedLimit > 0 ? savedLimit : links_.settings->customChargeLimit;
    // Stored in this boot (the boot clock has not gone back since): its intervals are measured on that
    // clock, whatever the wall clock did meanwhile. After a reboot only the wall clock spans the gap.
    const bool sameBoot = startUptime > 0 && startUptime <= secondsOf(uptime);
    // Stored at uptime 1000 and read at uptime 4600, the run is 3600 seconds old whatever the wall
    // clock says. Read at uptime 200, the stored value lies ahead of the clock, so the machine has
    // restarted and the wall-clock start is used. With neither start stored the age is 0 and the
    // run does not count as stale.
    const double age = sameBoot        ? secondsOf(uptime) - startUptime
                       : startTime > 0 ? contract::dates::secondsSince1970(now) - startTime
                                       : 0;

    if (age > std::chrono::duration<double>(kStaleAfter).count()) {
        logEvent(kTag + QStringLiteral("Stale calibration state (started >12h ago). Clearing."));
        clearPersisted();
        // The run had macOS's limit and CHLS at 100: they go back with the limit, once the SMC is open.
        limitToGiveBack_ = userLimit;
        links_.settings.amend([userLimit](ChargeSettings& next) { next.customChargeLimit = userLimit; });
        return;
    }
    // A run in its last phase has its charging and its rest behind it, so it is not taken up
    // again; only the user's limit still has to go back. As in the stale case, the return comes
    // before status_ is touched.
    if (*phase == CalibrationPhase::completed) {
        logEvent(kTag + QStringLiteral("Recovered from crash during completion phase. Restoring limit to %1%.")
                            .arg(whole(savedLimit)));
        clearPersisted();
        limitToGiveBack_ = userLimit;
        links_.settings.amend([userLimit](ChargeSettings& next) { next.customChargeLimit = userLimit; });
        return;
    }

    status_.phase = *phase;
    status_.savedLimit = savedLimit > 0 ? savedLimit : 80;
    status_.startTime = startTime > 0 ? wallTimeFromSeconds(startTime) : now;
    status_.startPercentage = startPercentage > 0 ? startPercentage : percentage();
    status_.phaseEndTime =
        phaseEndTime > 0 ? std::optional<platform::WallTime>(wallTimeFromSeconds(phaseEndTime)) : std::nullopt;
    status_.pauseReason = pauseReason;
    // After a reboot the start is placed on the new boot clock by counting the age back from now,
    // which can land before the boot: an age of 7200 at uptime 300 gives -6900. Stored like that,
    // it fails the test for greater than zero, and the next restore goes by the wall clock again.
    started_ = sameBoot ? uptimeFromSeconds(startUptime)
                        : uptime - std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(age));
    // In the same boot the stored end is used as it is. Otherwise the time left on the wall clock
    // is carried over: an end 20 minutes ahead becomes uptime plus 20 minutes, so the time the
    // machine was off counts towards the rest.
    if (sameBoot && phaseEndUptime > 0)
        restEnd_ = uptimeFromSeconds(phaseEndUptime);
    else if (status_.phaseEndTime)
        restEnd_ = uptime + (*status_.phaseEndTime - now);
    logEvent(kTag +
             QStringLiteral("Recovered interrupted calibration. Phase: %1, saved limit: %2%")
                 .arg(rawValue(status_.phase), whole(status_.savedLimit)) +
             (pauseReason.isEmpty() ? QString() : QStringLiteral(", paused: ") + pauseReason) + u'.');
    // The run holds 100 as the limit in force from its start to its last phase, as before the restart.
    if (isCalibrationRunning(status_.phase))
        links_.settings.amend([](ChargeSettings& next) { next.customChargeLimit = 100; });
    // Two separate debts of a recovered run: activate() still has to set up the hardware, and the
    // first step that is not paused still has to check that the battery is where the phase left
    // it.
    resumeAtActivate_ = true;
    recoveredUnchecked_ = true;
}

void CalibrationCycle::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // This and the resumption below exclude each other, since a restore that gives the limit back
    // returns before it asks for a resumption.
    if (limitToGiveBack_) {
        restoreUserLimit(*limitToGiveBack_);
        limitToGiveBack_.reset();
    }
    if (!resumeAtActivate_)
        return;
    resumeAtActivate_ = false;
    // A power assertion ends with the process that held it, so a recovered run must take its own.
    takeSleepAssertion(kTag + QStringLiteral("Recovery: Sleep prevention assertion re-acquired (id: %1)."));
    switch (status_.phase) {
    case CalibrationPhase::dischargingToLow:
        // The discharge goes on: the first step takes its start afresh, so the unplug rule judges
        // the drop from there.
        disableOverrides();
        links_.discharge.acquireDischargeAssertion();
        writeChargeInhibit(true);
        writeFirmwareLimit(status_.savedLimit);
        break;
    case CalibrationPhase::chargingToFullFirst:
    case CalibrationPhase::chargingToFullSecond:
        // The first step switches charging on from the first reading and arms the watchdog.
        setChargeLimitToFull();
        writeChargeInhibit(false);
        break;
    case CalibrationPhase::restingAtFull:
        writeChargeInhibit(false);
        break;
    case CalibrationPhase::idle:
    case CalibrationPhase::completed:
        break;
    }
    startProgressTimer();
}

// Stored bytes that are missing or cannot be decoded leave the settings in status_ as they were.
void CalibrationCycle::loadAutomationSettings() {
    const platform::Preferences& p = links_.preferences;
    if (const std::optional<QByteArray> stored = p.bytesValue(kAutomation))
        if (auto settings = contract::json::decode<CalibrationAutomationSettings>(*stored))
            status_.automationSettings = *settings;
}

void CalibrationCycle::saveAutomationSettings(const CalibrationAutomationSettings& settings) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.automationSettings = settings;
    // When encoding fails, the new settings still apply in memory and are shown; only the stored
    // copy keeps its earlier value.
    if (const auto encoded = contract::json::encode(settings))
        links_.preferences.setBytes(kAutomation, *encoded);
    links_.charge.showAutomationSettings();
}

// --- commands ----------------------------------------------------------------------------------------

void CalibrationCycle::startCalibration(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const auto [ok, message] = beginCalibrationCycle();
    reply(ok, message);
}

// A refusal changes nothing and returns its reason, which is logged too. The phase test also
// refuses a start in the short time after a finished run in which the phase still reads completed.
std::pair<bool, std::optional<QString>> CalibrationCycle::beginCalibrationCycle() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const auto refuse = [this](const QString& why) {
        logEvent(kTag + why);
        return std::pair<bool, std::optional<QString>>(false, why);
    };
    if (status_.phase != CalibrationPhase::idle)
        return refuse(
            QStringLiteral("Cannot start: calibration already in progress (phase: %1).").arg(rawValue(status_.phase)));
    if (links_.discharge.modes().isDischargeActive)
        return refuse(QStringLiteral("Cannot start calibration: discharge is active."));
    if (links_.discharge.modes().isSailingModeActive)
        return refuse(QStringLiteral("Cannot start calibration: sailing mode is active."));
    if (links_.settings->isStorageModeEnabled)
        return refuse(QStringLiteral("Cannot start calibration: storage mode is active."));

    const double start = percentage();
    // Read before the amendment below raises the limit in force to 100. Taken afterwards, it would
    // make the run "give back" 100 to a user who had chosen 80.
    status_.savedLimit = links_.settings->customChargeLimit;
    status_.startTime = links_.scheduler.wallNow();
    started_ = links_.scheduler.monotonicNow();
    status_.startPercentage = start;
    status_.phaseEndTime.reset();
    restEnd_.reset();
    status_.pauseReason.clear();
    // The run's notices start afresh before anything below can run a step: a step the actuation
    // or the overrides bring about notes its pause once, and it stays noted.
    status_.powerLossNotified = false;
    status_.thermalPausedNotified = false;
    status_.unplugRequestedNotified = false;
    takeSleepAssertion(kTag + QStringLiteral("Sleep prevention assertion acquired (id: %1)."));

    status_.phase = CalibrationPhase::chargingToFullFirst;
    // Stored before the limits and the hardware are changed, so that a service stopped at any
    // point after this finds the run and the user's limit again at its next start.
    persist();
    disableOverrides();
    links_.settings.amend([](ChargeSettings& next) { next.customChargeLimit = 100; });
    setChargeLimitToFull();
    links_.charge.performHardwareActuation(true);

    logEvent(kTag + QStringLiteral("Started Phase 1 (chargingToFullFirst). Saved limit: %1%. Current SoC: %2%.")
                        .arg(whole(status_.savedLimit), whole(start)));
    links_.notices.send(notice::CalibrationPhaseStarted{CalibrationPhase::chargingToFullFirst});
    startProgressTimer();
    // Armed before the rebuild, because the step taken in that pass may already end this phase,
    // for instance with a battery at 99%, and then cancels the watchdog.
    scheduleChargePhaseWatchdog(CalibrationPhase::chargingToFullFirst, start);
    // The clients see the run at once; the pass this rebuild runs takes the first step.
    links_.charge.rebuildRecord();
    return {true, std::nullopt};
}

void CalibrationCycle::cancelCalibration(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (status_.phase == CalibrationPhase::idle)
        return reply(false, QStringLiteral("No active calibration."));
    logEvent(kTag + QStringLiteral("Cancelled at phase %1, SoC %2%. Restoring limit to %3%.")
                        .arg(rawValue(status_.phase), whole(percentage()), whole(status_.savedLimit)));
    status_.powerLossNotified = false;
    status_.thermalPausedNotified = false;
    status_.unplugRequestedNotified = false;
    endRunGivingBackTheLimit();
    reply(true, std::nullopt);
}

void CalibrationCycle::failRun(const QString& reason) {
    logEvent(kTag + QStringLiteral("Failing calibration: ") + reason);
    endRunGivingBackTheLimit();
}

void CalibrationCycle::endRunGivingBackTheLimit() {
    // A run cancelled just after its finish still has the change to idle pending. Left in place,
    // it would later set a newly started run back to idle.
    idleAfterFinish_.cancel();
    links_.discharge.releaseDischargeAssertion();
    releaseSleepAssertion();
    writeChargeInhibit(false);
    restoreOverrides();
    status_.pauseReason.clear();
    // Set before the rebuild at the end, so that the pass run there finds no calibration and the
    // ordinary limit decides.
    status_.phase = CalibrationPhase::idle;
    status_.startTime.reset();
    started_.reset();
    status_.startPercentage = 0;
    status_.phaseEndTime.reset();
    restEnd_.reset();
    dischargeStartTime_.reset();
    // The limit goes back before the stored run is cleared: if the service stops between the two,
    // the next start still knows which limit to restore.
    restoreUserLimit(status_.savedLimit);
    clearPersisted();
    stopTimers();
    // restoreOverrides has just put the overrides back as part of ending the run. Where the charge
    // control itself needs them off, they are switched off again here.
    if (links_.charge.needsHardwareOverrideDisabled())
        disableOverrides();
    // The clients see the run end, and the limit takes over in the same pass.
    links_.charge.rebuildRecord();
}

// The limit is held in four places, namely the settings in force, macOS, the service's preferences
// and the firmware. They must be brought back together, since a run raises the first, second and
// fourth to 100.
void CalibrationCycle::restoreUserLimit(double limit) {
    links_.settings.amend([limit](ChargeSettings& next) { next.customChargeLimit = limit; });
    writeMacOSLimit(limit);
    links_.preferences.setDouble(settings::kChargeLimitKey, limit);
    // CHLS caps the charge as well: left at 100 it would let the battery fill past the limit.
    writeFirmwareLimit(limit);
}

void CalibrationCycle::blockCalibrationOverride(BoolReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // A run that charges to full switches charging on again at its next step: an inhibit written
    // now would last a second, and a "blocked" answer would claim what does not hold. The run is
    // what charges; cancelling it is what stops it.
    if (isCalibrationChargingPhase(status_.phase)) {
        logEvent(QStringLiteral("[EMERGENCY STOP] Not written — the calibration (phase: %1) charges to full; cancel "
                                "it to stop charging.")
                     .arg(rawValue(status_.phase)));
        return reply(false);
    }
    // The choice of key is made here and copied into the work, as is the scheduler pointer, so the
    // work on the SMC queue reads no field of this object.
    const bool chte = links_.smcQueue.firmware().isTahoeFirmware;
    platform::Scheduler* scheduler = &links_.scheduler;
    links_.smcQueue.async(
        [this, chte, scheduler, lifetime = links_.lifetime, reply = std::move(reply)](SMCManager& smc) {
            // True only when every write needed was accepted. Without CHTE both CH0B and CH0C have
            // to take the value, and a failure of the first skips the second.
            bool written = false;
            if (chte)
                written = static_cast<bool>(smc.writeBytes(SMCManager::CHTE, {1, 0, 0, 0}));
            else
                written = smc.writeKey(SMCManager::CH0B, 2) && smc.writeKey(SMCManager::CH0C, 2);
            scheduler->post([this, lifetime, written, reply] {
                // The caller is answered in this case as well, with false. The token is tested
                // first because nothing behind `this` may be read once it has expired.
                if (lifetime.expired() || !written)
                    return reply(false);
                status_.guardFired = false;
                logEvent(QStringLiteral("[EMERGENCY STOP] CHWA inhibit written — calibration override blocked."));
                // The record as it stands; the next pass decides charging again.
                links_.charge.publishRecord();
                reply(true);
            });
        });
}

// --- the step ----------------------------------------------------------------------------------------

void CalibrationCycle::runStep() {
    // Rebuilding the record can itself run a further step, so each phase entry sets its phase and
    // its times before it rebuilds; otherwise the inner step would still act for the phase being
    // left.
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (status_.phase == CalibrationPhase::idle)
        return;
    if (!resumeFromPause())
        return;
    // The battery may have changed while no run was watching it (a machine restart): a phase taken
    // up goes on only where its start left the battery. The rest is measured at full.
    if (std::exchange(recoveredUnchecked_, false) && status_.phase == CalibrationPhase::restingAtFull &&
        percentage() < kFull) {
        // The check is spent by the first step that gets past the pause test, whatever the phase.
        // A recovered rest found at 95%, for example, goes back to the second charge and later
        // gets a full rest from the start.
        logEvent(kTag + QStringLiteral("The recovered rest is not at full (SoC %1%): charging to full again.")
                            .arg(whole(percentage())));
        advanceToChargingSecondPhase();
        return;
    }
    // A missing reading counts as 0 and so never starts a heat pause, whereas ending such a pause
    // does require a reading.
    const double temperature = links_.batteryTemperature().value_or(0);
    switch (status_.phase) {
    case CalibrationPhase::chargingToFullFirst:
        return chargingPhaseStep(kTag + QStringLiteral("AC lost during Phase 1 — paused."));
    case CalibrationPhase::dischargingToLow:
        return dischargingStep(temperature);
    case CalibrationPhase::chargingToFullSecond:
        chargingPhaseStep(kTag + QStringLiteral("AC lost during Phase 3 — paused."));
        // The call above may have paused the run or, through the passes it sets off, changed the
        // phase, so both are tested again before the rest begins.
        if (status_.phase == CalibrationPhase::chargingToFullSecond && status_.pauseReason.isEmpty() &&
            percentage() >= kFull) {
            // The phase stays chargingToFullSecond during this pause. Once the battery has cooled,
            // the next step comes through here again and starts the rest, so the time spent
            // cooling is not taken from it.
            if (temperature > kTooWarm)
                return pauseBeforeHeat(temperature, QStringLiteral("rest phase"));
            logEvent(kTag + QStringLiteral("Phase 3 complete. Advancing to restingAtFull (60 min)."));
            status_.phase = CalibrationPhase::restingAtFull;
            // The wall-clock end is the one shown to the user; the boot-clock end below is the one
            // the rest is measured by.
            status_.phaseEndTime = links_.scheduler.wallNow() + kRestDuration;
            restEnd_ = links_.scheduler.monotonicNow() + kRestDuration;
            watchdog_.cancel();
            watchdogArmed_ = false;
            links_.charge.rebuildRecord();
            persist();
            links_.notices.send(notice::CalibrationPhaseStarted{CalibrationPhase::restingAtFull});
        }
        return;
    case CalibrationPhase::restingAtFull:
        return restingStep();
    case CalibrationPhase::completed:
        return completedStep();
    case CalibrationPhase::idle:
        return;
    }
}

// True means that the step may go on. While a pause holds, false ends the step early, so none of
// the phase's charging decisions are made.
bool CalibrationCycle::resumeFromPause() {
    const QString reason = status_.pauseReason;
    if (reason.isEmpty())
        return true;
    if (reason == kAcLost) {
        if (!onMains())
            return false;
        status_.pauseReason.clear();
        persist();
        logEvent(kTag + QStringLiteral("AC restored — resuming phase %1.").arg(rawValue(status_.phase)));
        return true;
    }
    if (reason == kThermal) {
        // Without a reading the pause stays: the battery cannot be shown to have cooled.
        const std::optional<double> temperature = links_.batteryTemperature();
        if (!temperature || *temperature > kCoolEnough)
            return false;
        status_.pauseReason.clear();
        persist();
        logEvent(kTag + QStringLiteral("Temperature back to %1°C — resuming phase %2.")
                            .arg(oneDecimal(*temperature), rawValue(status_.phase)));
        return true;
    }
    // The discharge phase asks for the unplug again when its charge still does not fall.
    status_.pauseReason.clear();
    return true;
}

void CalibrationCycle::pauseForLostPower(const QString& line) {
    // Whether a loss is announced once or each time is left to the callers: the charging phases
    // look at powerLossNotified first, the rest does not.
    status_.pauseReason = kAcLost;
    persist();
    logEvent(line);
    links_.notices.send(notice::CalibrationPowerLoss{});
}

void CalibrationCycle::pauseBeforeHeat(double temperature, const QString& what) {
    status_.pauseReason = kThermal;
    persist();
    logEvent(kTag + QStringLiteral("Battery at %1°C — pausing before %2.").arg(oneDecimal(temperature), what));
    links_.notices.send(notice::CalibrationThermalPause{links_.charge.record().thermalState});
}

// Acts only when the record shows no charging, so passes during a normal charge do not repeat the
// hardware write.
void CalibrationCycle::switchChargingOnWhenIdle() {
    if (!links_.charge.record().isCharging && onMains())
        links_.charge.performHardwareActuation(true);
}

void CalibrationCycle::chargingPhaseStep(const QString& lossLine) {
    const double p = percentage();
    // A run picked up after a restart arms its watchdog at its first reading.
    if (!watchdogArmed_)
        scheduleChargePhaseWatchdog(status_.phase, p);
    // With powerLossNotified already set, a loss of mains no longer pauses the phase. It waits all
    // the same: charging is not switched on without mains, and the watchdog re-arms itself instead
    // of failing the run.
    if (!onMains() && !status_.powerLossNotified) {
        status_.powerLossNotified = true;
        pauseForLostPower(lossLine);
        return;
    }
    if (status_.phase == CalibrationPhase::chargingToFullFirst && p >= kFull) {
        logEvent(kTag + QStringLiteral("Phase 1 complete. SoC at %1%. Advancing to dischargingToLow.").arg(whole(p)));
        advanceToDischargingPhase();
        return;
    }
    if (p < kFull)
        switchChargingOnWhenIdle();
}

void CalibrationCycle::dischargingStep(double temperature) {
    const double p = percentage();
    const platform::MonotonicTime now = links_.scheduler.monotonicNow();
    if (!onMains()) {
        // Running from the battery is the discharge the phase wants: a later stall on mains asks again.
        status_.unplugRequestedNotified = false;
        // The second charge is entered with the plug still out. Its steps then find no mains and
        // wait for it to return.
        if (p <= kFloor) {
            links_.discharge.releaseDischargeAssertion();
            writeChargeInhibit(false);
            links_.notices.send(notice::CalibrationDrainComplete{});
            advanceToChargingSecondPhase();
        }
        return;
    }
    if (!dischargeStartTime_) {
        dischargeStartTime_ = now;
        dischargeStartPercent_ = p;
    }
    // The drop is counted from the start of the discharge, not from the last step. From 99%, a
    // reading of 98.5% after the waiting time is a drop of 0.5 and asks for the unplug; 97.9% is a
    // drop of 1.1 and passes. The pause is cleared at each following step and set again while the
    // charge stands still, but the notice goes out once.
    if (now - *dischargeStartTime_ > kUnplugAfter && dischargeStartPercent_ - p < 1.0) {
        status_.pauseReason = kUnplugToDischarge;
        persist();
        if (!status_.unplugRequestedNotified) {
            status_.unplugRequestedNotified = true;
            logEvent(kTag + QStringLiteral("Force discharge ineffective after 3 min (macOS holding charge) — asking "
                                           "user to unplug."));
            links_.notices.send(notice::CalibrationUnplugToDischarge{});
        }
        return;
    }
    if (p > kFloor) {
        // On mains the system can start charging again during the discharge, so charging is
        // switched off and the inhibit written whenever the record shows it.
        if (links_.charge.record().isCharging) {
            links_.charge.performHardwareActuation(false);
            writeChargeInhibit(true);
        }
        return;
    }
    links_.discharge.releaseDischargeAssertion();
    writeChargeInhibit(false);
    logEvent(kTag + QStringLiteral("Phase 2 complete. SoC at %1%.").arg(whole(p)));
    links_.notices.send(notice::CalibrationDrainComplete{});
    if (temperature > kTooWarm)
        return pauseBeforeHeat(temperature, QStringLiteral("charge phase"));
    advanceToChargingSecondPhase();
}

void CalibrationCycle::restingStep() {
    if (!onMains()) {
        // Every loss at full is announced: the rest must start over at full on mains.
        pauseForLostPower(kTag + QStringLiteral("AC lost during resting phase — paused."));
        return;
    }
    if (percentage() < 100)
        switchChargingOnWhenIdle();
    // With neither end time known, nothing is left to wait for and the rest counts as over.
    const platform::Duration left = restLeft().value_or(platform::Duration::zero());
    // The end the user reads follows the wall clock, whatever it did: the rest itself does not.
    if (restEnd_)
        status_.phaseEndTime = links_.scheduler.wallNow() + left;
    if (left <= platform::Duration::zero()) {
        logEvent(kTag + QStringLiteral("Phase 4 complete. 60-min BMS settle done. Restoring limit."));
        advanceToCompletedPhase();
    }
}

void CalibrationCycle::completedStep() {
    const double p = percentage();
    // The two points of margin end the drain a little above the limit: with a saved limit of 80, a
    // battery at 82.5% is discharged and one at 82% finishes. Without mains the run finishes at
    // once, since the battery falls by itself.
    if (onMains() && p > status_.savedLimit + 2) {
        // Holding the assertion doubles as the sign that the discharge is already set up, so the
        // inhibit and the log line are not repeated at each pass.
        if (!links_.discharge.holdsAssertion()) {
            links_.discharge.acquireDischargeAssertion();
            writeChargeInhibit(true);
            logEvent(kTag +
                     QStringLiteral("Phase 5: discharging %1% → %2%...").arg(whole(p), whole(status_.savedLimit)));
        }
        return;
    }
    finalizeCompletion();
}

// --- phase entries and the finish --------------------------------------------------------------------

void CalibrationCycle::advanceToDischargingPhase() {
    links_.discharge.releaseDischargeAssertion();
    links_.discharge.acquireDischargeAssertion();
    writeChargeInhibit(true);
    // The phase's own limit is the saved one: written now, rather than by whatever syncs next.
    writeFirmwareLimit(status_.savedLimit);
    // Time and charge are taken together as the baseline of the stall test in dischargingStep.
    dischargeStartTime_ = links_.scheduler.monotonicNow();
    dischargeStartPercent_ = percentage();
    status_.phase = CalibrationPhase::dischargingToLow;
    status_.phaseEndTime.reset();
    restEnd_.reset();
    // No watchdog runs while the battery is meant to fall.
    watchdog_.cancel();
    watchdogArmed_ = false;
    links_.charge.rebuildRecord();
    persist();
    logEvent(kTag + QStringLiteral("Phase 2 (dischargingToLow) started. Force discharge active. SoC: %1%.")
                        .arg(whole(percentage())));
    links_.notices.send(notice::CalibrationPhaseStarted{CalibrationPhase::dischargingToLow});
    links_.notices.send(notice::CalibrationUnplugToDischarge{});
    // The entry has just asked for the unplug, so the stall test does not ask a second time. A
    // spell on battery clears the flag, and a later stall on mains may then ask again.
    status_.unplugRequestedNotified = true;
}

void CalibrationCycle::advanceToChargingSecondPhase() {
    links_.discharge.releaseDischargeAssertion();
    writeChargeInhibit(false);
    dischargeStartTime_.reset();
    status_.phase = CalibrationPhase::chargingToFullSecond;
    status_.phaseEndTime.reset();
    restEnd_.reset();
    // The discharge left CHLS at the saved limit, which would stop this charge short. Both limits
    // go up to 100 before charging is switched on.
    links_.settings.amend([](ChargeSettings& next) { next.customChargeLimit = 100; });
    setChargeLimitToFull();
    links_.charge.performHardwareActuation(true);
    links_.charge.rebuildRecord();
    persist();
    logEvent(kTag + QStringLiteral("Phase 3 (chargingToFullSecond) started. Charging to 100%."));
    links_.notices.send(notice::CalibrationPhaseStarted{CalibrationPhase::chargingToFullSecond});
    scheduleChargePhaseWatchdog(CalibrationPhase::chargingToFullSecond, percentage());
}

void CalibrationCycle::advanceToCompletedPhase() {
    status_.phase = CalibrationPhase::completed;
    status_.phaseEndTime.reset();
    restEnd_.reset();
    links_.charge.rebuildRecord();
    // Stored as completed before the limit is given back, so a restart in between takes the short
    // way in restoreInterruptedRun and only restores the limit.
    persist();
    logEvent(kTag +
             QStringLiteral("Phase 5 (completed) started. Restoring limit to %1%.").arg(whole(status_.savedLimit)));
    restoreOverrides();
    restoreUserLimit(status_.savedLimit);
    links_.notices.send(notice::CalibrationComplete{});
}

void CalibrationCycle::finalizeCompletion() {
    // The finish is done once; passes in the seconds before the run shows idle have nothing to add.
    if (idleAfterFinish_.isValid() && !idleAfterFinish_.isCancelled())
        return;
    links_.discharge.releaseDischargeAssertion();
    releaseSleepAssertion();
    writeChargeInhibit(false);
    // The baseline and the date below are recorded only by a run that reaches its finish. A
    // cancelled or failed one ends through endRunGivingBackTheLimit and leaves both alone.
    if (links_.saveNeedBaseline)
        links_.saveNeedBaseline();
    links_.preferences.setDate(kLastCalibrationDate, links_.scheduler.wallNow());
    status_.pauseReason.clear();
    // Cleared before the delay below, so a restart during those seconds finds no run to recover.
    clearPersisted();
    stopTimers();
    // CHLS was given back on entering this phase; a limit the user chose since goes there too.
    writeFirmwareLimit(status_.savedLimit);
    logEvent(kTag + QStringLiteral("Phase 5 complete. SoC at %1%, limit restored to %2%.")
                        .arg(whole(percentage()), whole(status_.savedLimit)));
    // The phase stays completed for this short time, so that the clients can see the finish before
    // the run shows idle.
    idleAfterFinish_ = links_.scheduler.postAfter(kIdleAfterFinish, [this, lifetime = links_.lifetime] {
        if (lifetime.expired())
            return;
        BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
        // Emptied so that the guard at the top of finalizeCompletion does not take this spent item
        // for a pending one and skip the finish of the next run.
        idleAfterFinish_ = {};
        status_.phase = CalibrationPhase::idle;
        if (links_.charge.needsHardwareOverrideDisabled())
            disableOverrides();
        links_.charge.rebuildRecord();
    });
}

// --- the hardware ------------------------------------------------------------------------------------

void CalibrationCycle::takeSleepAssertion(const QString& acquiredLine) {
    // Zero means that none is held. A second assertion would overwrite the id of the first, which
    // could then no longer be released.
    if (sleepAssertionId_ != 0)
        return;
    platform::power::AssertionId id = 0;
    const platform::IOReturn status =
        links_.assertions.create(platform::power::kAssertionPreventUserIdleSystemSleep, kSleepAssertionName, id,
                                 platform::power::kAssertionLevelOn);
    // Without it the run goes on; the Mac may only sleep in between.
    if (status == platform::kIOReturnSuccess && id != 0) {
        sleepAssertionId_ = id;
        logEvent(acquiredLine.arg(id));
    }
}

void CalibrationCycle::releaseSleepAssertion() {
    if (sleepAssertionId_ == 0)
        return;
    (void)links_.assertions.release(sleepAssertionId_);
    sleepAssertionId_ = 0;
}

// Returns before anything is written: the work is only queued, and no result comes back to the
// caller.
void CalibrationCycle::writeChargeInhibit(bool inhibit) {
    const bool chte = links_.smcQueue.firmware().isTahoeFirmware;
    // A failed write is left to the next pass, which decides and writes again.
    links_.smcQueue.async([chte, inhibit](SMCManager& smc) {
        if (chte) {
            (void)smc.writeBytes(SMCManager::CHTE, {inhibit ? std::uint8_t(1) : std::uint8_t(0), 0, 0, 0});
            return;
        }
        // The older pair of keys takes 2 to hold charging and 0 to allow it, where CHTE takes 1 or
        // 0 in its first byte. When CH0B refuses the value, CH0C is left as it was.
        const std::uint8_t value = inhibit ? 2 : 0;
        if (smc.writeKey(SMCManager::CH0B, value))
            (void)smc.writeKey(SMCManager::CH0C, value);
    });
}

void CalibrationCycle::setChargeLimitToFull() {
    writeMacOSLimit(100);
    writeFirmwareLimit(100);
}

// macOS has a charge limit of its own only on Apple silicon.
void CalibrationCycle::writeMacOSLimit(double limit) {
    // Clamped before the narrowing to one byte: 0 becomes 1, and 300 becomes 100, where a bare
    // cast would turn it into 44.
    if (links_.systemInfo.isAppleSilicon() && links_.writeMacOSLimit)
        links_.writeMacOSLimit(static_cast<std::uint8_t>(std::clamp<std::int64_t>(wholePercent(limit), 1, 100)));
}

void CalibrationCycle::disableOverrides() {
    if (links_.disableOverrides)
        links_.disableOverrides();
}

void CalibrationCycle::restoreOverrides() {
    if (links_.restoreOverrides)
        links_.restoreOverrides();
}

void CalibrationCycle::writeFirmwareLimit(double limit) {
    // Does nothing until the firmware is known to have CHLS, which is one reason why a restored
    // limit waits for activate().
    if (!links_.systemInfo.isAppleSilicon() || !links_.smcQueue.firmware().isCHLSAvailable)
        return;
    links_.charge.writeFirmwareLimit(actuation::chlsValue(wholePercent(limit)), [](const std::optional<QString>&) {});
}

// --- the other components' outcomes ------------------------------------------------------------------

void CalibrationCycle::adoptLimitDuringRun(double limit) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // A limit chosen during a run does not lower the 100 in force; it replaces the one given back
    // at the end. Started at 80 and changed to 70 on the way, the run ends at 70.
    status_.savedLimit = limit;
    if (status_.phase == CalibrationPhase::idle)
        return;
    persist();
    // The last phase gave the saved limit back on its entry: the new one goes everywhere now, and
    // the phase brings the charge down to it.
    if (status_.phase == CalibrationPhase::completed)
        restoreUserLimit(limit);
}

void CalibrationCycle::setOverrideGuard(bool fired) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.guardFired = fired;
}

void CalibrationCycle::setThermalPauseNoticed(bool noticed) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.thermalPausedNotified = noticed;
}

void CalibrationCycle::pauseForPowerLoss() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.pauseForPowerLoss();
    // Stored at once, so that the pause is still in force after a restart.
    persist();
}

void CalibrationCycle::raiseNeed(double points, const QStringList& reasons) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.raiseNeed(points, reasons);
}

void CalibrationCycle::setNeed(double score, const QStringList& reasons) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.setNeed(score, reasons);
}

// --- progress ----------------------------------------------------------------------------------------

void CalibrationCycle::startProgressTimer() {
    // A timer already running is kept, so there is never more than one sending progress.
    if (progressTimer_.isValid() && !progressTimer_.isCancelled())
        return;
    progressTimer_ = links_.scheduler.repeating(kProgressInterval, [this, lifetime = links_.lifetime] {
        if (!lifetime.expired())
            sendProgress();
    });
    logEvent(kTag + QStringLiteral("Progress timer started (60s interval)."));
}

void CalibrationCycle::stopTimers() {
    progressTimer_.cancel();
    progressTimer_ = {};
    watchdog_.cancel();
    // Lowered together with the watchdog, because chargingPhaseStep arms a new one only while this
    // is false.
    watchdogArmed_ = false;
}

void CalibrationCycle::sendProgress() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!isCalibrationRunning(status_.phase))
        return;
    const double p = percentage();
    const qint64 minutes = estimateMinutesRemaining();
    logEvent(kTag +
             QStringLiteral("Phase: %1, SoC: %2%, ETA: %3 min").arg(rawValue(status_.phase), whole(p)).arg(minutes));
    if (links_.sendProgress)
        links_.sendProgress(rawValue(status_.phase), p, minutes);
}

qint64 CalibrationCycle::estimateMinutesRemaining(const KXBatteryState& record) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const double p = record.percentage;
    switch (status_.phase) {
    case CalibrationPhase::restingAtFull: {
        const std::optional<platform::Duration> left = restLeft();
        // With no end known, the full length of the rest is the answer.
        if (!left)
            return 60;
        return truncatedNonNegative(std::chrono::duration<double>(*left).count() / 60);
    }
    case CalibrationPhase::chargingToFullFirst:
    case CalibrationPhase::chargingToFullSecond:
        return systemEstimateUsable(record.timeToFull) ? record.timeToFull : estimateFromSlope(p);
    case CalibrationPhase::dischargingToLow:
        // The system's figure runs down to 0%, the phase only to the floor, so the share above the
        // floor is taken: at 40% with 200 minutes to empty, 30/40 of 200 is 150 minutes. The test
        // for p above zero guards the division, and the result is at least 1.
        if (systemEstimateUsable(record.timeToEmpty) && p > 0)
            return std::max<qint64>(1, static_cast<qint64>(std::trunc((p - kFloor) / p * record.timeToEmpty)));
        return estimateFromSlope(p);
    case CalibrationPhase::idle:
    case CalibrationPhase::completed:
        return 0;
    }
    return 0;
}

qint64 CalibrationCycle::estimateFromSlope(double soc) {
    // Asking for an estimate is also what records a sample, so the span the slope covers depends
    // on how often estimates are requested.
    slopePoints_.push_back(SlopePoint{links_.scheduler.wallNow(), soc});
    if (slopePoints_.size() > kSlopePoints)
        slopePoints_.erase(slopePoints_.begin(), slopePoints_.end() - kSlopePoints);
    if (slopePoints_.size() < 2)
        return 0;
    for (std::size_t i = 1; i < slopePoints_.size(); ++i) {
        const double gap =
            std::chrono::duration<double>(slopePoints_[i].timestamp - slopePoints_[i - 1].timestamp).count();
        // All samples go, the newest included, so the slope is built up again from the next
        // request and this one gets the fallback.
        if (gap > kSlopeGapSeconds) {
            slopePoints_.clear();
            logEvent(
                kTag +
                QStringLiteral("Slope tracker invalidated — sleep gap of %1s detected.").arg(static_cast<qint64>(gap)));
            return fallbackEstimate(soc);
        }
    }
    if (isCalibrationChargingPhase(status_.phase) && status_.phase != CalibrationPhase::restingAtFull)
        return ChargeDurationEstimator::estimateMinutes(soc, 100, 0, slopePoints_);
    if (status_.phase != CalibrationPhase::dischargingToLow)
        return 0;
    const SlopePoint& first = slopePoints_.front();
    const SlopePoint& last = slopePoints_.back();
    const double minutes = std::chrono::duration<double>(last.timestamp - first.timestamp).count() / 60;
    // Falling from 80% to 78% in 4 minutes is 0.5 points a minute, and the 68 points left to the
    // floor take 136 minutes. A span under a minute counts as a whole one, which keeps the divisor
    // from being zero. At 0.05 or slower the slope says too little, and one minute per point is
    // assumed.
    const double rate = std::abs((last.soc - first.soc) / std::max(minutes, 1.0));
    return truncatedNonNegative(rate > 0.05 ? std::max(soc - kFloor, 0.0) / rate : soc - kFloor);
}

// Assumes one minute for each point to go: at 70%, 30 minutes to full or 60 to the floor.
qint64 CalibrationCycle::fallbackEstimate(double soc) const {
    switch (status_.phase) {
    case CalibrationPhase::chargingToFullFirst:
    case CalibrationPhase::chargingToFullSecond:
        return truncatedNonNegative(100 - soc);
    case CalibrationPhase::dischargingToLow:
        return truncatedNonNegative(soc - kFloor);
    default:
        return 0;
    }
}

// --- the charge-phase watchdog -----------------------------------------------------------------------

void CalibrationCycle::scheduleChargePhaseWatchdog(CalibrationPhase expected, double lastPercent) {
    // Replaces any earlier watchdog. The phase and the charge travel with the callback as they are
    // now, so that it can tell whether the phase has changed and how far the charge has risen
    // since.
    watchdog_.cancel();
    watchdogArmed_ = true;
    watchdog_ =
        links_.scheduler.postAfter(kChargeStallTimeout, [this, lifetime = links_.lifetime, expected, lastPercent] {
            if (!lifetime.expired())
                watchdogFired(expected, lastPercent);
        });
}

void CalibrationCycle::watchdogFired(CalibrationPhase expected, double lastPercent) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    watchdogArmed_ = false;
    // A watchdog from a phase already left has nothing to judge and does not arm another.
    if (status_.phase != expected)
        return;
    // On mains, 85% rising to 85.8% within the waiting time is a gain of 0.8 and fails the run.
    // Rising to 87% arms the watchdog again with 87 as the new mark, so each period has to bring
    // more than one point of its own.
    const double p = percentage();
    // Only a charge that stands still on mains below full is a stall: on battery, or at full, the
    // phase waits on.
    if (p - lastPercent > 1 || !onMains() || p >= kFull)
        return scheduleChargePhaseWatchdog(expected, p);
    logEvent(
        QStringLiteral("⚠️ [CALIBRATION] Charge phase stalled at %1% for %2 min — system cap/OBC holding charge. "
                       "Aborting.")
            .arg(whole(p))
            .arg(30));
    links_.notices.send(notice::CalibrationChargeStalled{});
    failRun(QStringLiteral("Couldn't reach 100% in %1 min — set your macOS charge limit to 100% (System Settings → "
                           "Battery) and turn off Optimized Battery Charging, then retry.")
                .arg(30));
}
