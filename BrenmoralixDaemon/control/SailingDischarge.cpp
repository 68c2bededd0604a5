/*
 * Runs two mutually exclusive sessions on the main queue: a discharge to a target while on mains,
 * and sailing, a limit with a band below it. A start clamps its inputs, refuses during a
 * calibration or the other session, fills the shared state, stores it in the preferences and
 * replies. A discharge also takes an assertion and the CH0I key, and a watchdog ends it if the
 * battery shows no drop. The stored keys are removed when a session ends, so after a restart their
 * presence tells that one was running.
 */
#include "BrenmoralixDaemon/control/SailingDischarge.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"

#include <algorithm>
#include <cmath>

namespace {

const QString kDischargeTag = QStringLiteral("[DISCHARGE] ");
const QString kSailingTag = QStringLiteral("[SAILING] ");

// A value that is not a number takes the top of its range: the least the command can do.
double clampedOrTop(double value, double low, double high) {
    // NaN is tested first because std::clamp would hand it back unchanged. With a range of 20 to
    // 99, 10 gives 20, while 120 and NaN both give 99.
    return std::isnan(value) ? high : std::clamp(value, low, high);
}

} // namespace

// keepSailing stores this text and sailingStateFromRawValue reads it back, so the spellings must
// stay in step: a stored text that is no longer known resumes as idle.
QString rawValue(SailingState state) {
    return state == SailingState::paused ? QStringLiteral("paused") : QStringLiteral("idle");
}

std::optional<SailingState> sailingStateFromRawValue(QStringView text) {
    if (text == u"idle")
        return SailingState::idle;
    if (text == u"paused")
        return SailingState::paused;
    return std::nullopt;
}

SailingDischarge::SailingDischarge(Links links) : links_(std::move(links)) {}

// The log and the caller get the same reason. The start commands refuse before they change any
// state, so a refusal leaves nothing to undo.
void SailingDischarge::refuse(const QString& tag, const ResultReply& reply, const QString& why) {
    links_.log.logEvent(tag + why);
    reply(false, why);
}

// --- discharge -------------------------------------------------------------------------------------

bool SailingDischarge::canDischargeOnMains() const {
    // An Intel Mac fails both halves, whatever its firmware reports. On another system the answer
    // rests on the firmware flags, which stay false until SMCQueue::open has succeeded.
    return links_.systemInfo.isAppleSilicon() ||
           (!links_.systemInfo.isMacOS() && links_.smcQueue.firmware().isForceDischargeAvailable);
}

void SailingDischarge::startDischargeMode(double targetPercentage, ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!canDischargeOnMains())
        return refuse(kDischargeTag, reply,
                      links_.systemInfo.isMacOS()
                          ? QStringLiteral("Discharge requires Apple Silicon — Intel Macs cannot run on battery while "
                                           "plugged in.")
                          : QStringLiteral("Discharge requires the battery's force-discharge (charge_behaviour), "
                                           "which this machine lacks."));
    const double target = clampedOrTop(targetPercentage, 20, 99);
    const double percentage = links_.charge.record().percentage;
    // Negated so that a percentage that is not a number is refused as well. At 80 % a target of 80
    // is refused and 79 accepted; a request for 120 becomes 99 and starts only from above 99 %.
    if (!(target < percentage))
        return refuse(kDischargeTag, reply,
                      QStringLiteral("Already at or below target %1%. Not starting.").arg(wholePercent(target)));
    if (links_.calibrationRunning())
        return refuse(kDischargeTag, reply, QStringLiteral("Cannot start discharge: calibration in progress."));
    if (state_.isSailingModeActive)
        return refuse(kDischargeTag, reply, QStringLiteral("Cannot start discharge: sailing mode is active."));

    acquireDischargeAssertion();
    // Must be set before keepDischarge below, which removes the stored keys when no discharge is
    // active.
    state_.isDischargeActive = true;
    state_.dischargeTarget = target;
    state_.dischargeStartTime = links_.scheduler.wallNow();
    state_.dischargeStartPercent = percentage;
    const std::optional<BatteryHardwareReading> atStart = batteryNow();
    // The charge batteryDischarges compares with later. Without a reading it is emptied, so a
    // figure from an earlier session is not used by mistake.
    sessionStartCharge_ = atStart ? atStart->rawCurrentCapacity : std::nullopt;
    links_.log.logEvent(QStringLiteral("[DISCHARGE] Discharge started at SoC %1%, target %2%")
                            .arg(wholePercent(percentage))
                            .arg(wholePercent(target)));
    keepDischarge();
    links_.charge.performHardwareActuation(false);
    scheduleDischargeWatchdog();
    reply(true, std::nullopt);
    // The clients see the discharge at once rather than with the next reading.
    links_.charge.rebuildRecord();
}

void SailingDischarge::cancelDischargeMode(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!state_.isDischargeActive)
        return reply(false, QStringLiteral("No active discharge session."));
    endDischarge();
    links_.log.logEvent(QStringLiteral("[DISCHARGE] Cancelled by user at SoC %1%.")
                            .arg(wholePercent(links_.charge.record().percentage)));
    links_.charge.rebuildRecord();
    reply(true, std::nullopt);
}

// The common end for a cancel, a reached target and the watchdog. The active flag falls before
// keepDischarge so that the stored keys go and a restart does not take up a finished session. The
// record is not rebuilt here; the cancel and the watchdog do that afterwards.
void SailingDischarge::endDischarge() {
    releaseDischargeAssertion();
    state_.isDischargeActive = false;
    state_.dischargeStartTime.reset();
    watchdog_.cancel();
    keepDischarge();
}

// Brings the preferences in line with the active flag, so it has to run after the flag has
// changed. Without preferences the session simply does not outlive the process.
void SailingDischarge::keepDischarge() {
    if (!links_.preferences)
        return;
    platform::Preferences& p = *links_.preferences;
    if (!state_.isDischargeActive) {
        p.remove(kDischargeTargetKey);
        p.remove(kDischargeStartPercentKey);
        return;
    }
    p.setDouble(kDischargeTargetKey, state_.dischargeTarget);
    p.setDouble(kDischargeStartPercentKey, state_.dischargeStartPercent);
}

// Works as keepDischarge does. All three keys go together at the end, as a limit key left behind
// would start sailing again after a restart.
void SailingDischarge::keepSailing() {
    if (!links_.preferences)
        return;
    platform::Preferences& p = *links_.preferences;
    if (!state_.isSailingModeActive) {
        for (const QString& key : {kSailingLimitKey, kSailingHysteresisKey, kSailingStateKey})
            p.remove(key);
        return;
    }
    p.setDouble(kSailingLimitKey, state_.sailingLimit);
    p.setDouble(kSailingHysteresisKey, state_.sailingHysteresis);
    p.setString(kSailingStateKey, rawValue(state_.sailingState));
}

// The target key and the limit key each stand for a session that was running, so either is taken
// up without a client asking. Stored numbers pass the same clamps as those of a command, which
// keeps a damaged one within range.
void SailingDischarge::resumeAfterRestart() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!links_.preferences)
        return;
    const platform::Preferences& p = *links_.preferences;
    if (const std::optional<double> target = p.doubleValue(kDischargeTargetKey)) {
        if (links_.calibrationRunning() || !canDischargeOnMains()) {
            links_.log.logEvent(QStringLiteral("[DISCHARGE] The discharge to %1% that ran before the restart is not "
                                               "taken up: a calibration runs.")
                                    .arg(wholePercent(*target)));
            // With no discharge active this removes the stored target, so a later restart does not
            // try it again.
            keepDischarge();
        } else {
            acquireDischargeAssertion();
            state_.isDischargeActive = true;
            state_.dischargeTarget = clampedOrTop(*target, 20, 99);
            state_.dischargeStartTime = links_.scheduler.wallNow();
            // The percentage is the one the run first started at, before the restart, while the
            // start time and the charge to compare with are taken anew.
            state_.dischargeStartPercent = p.doubleValue(kDischargeStartPercentKey).value_or(100);
            const std::optional<BatteryHardwareReading> atStart = batteryNow();
            sessionStartCharge_ = atStart ? atStart->rawCurrentCapacity : std::nullopt;
            links_.log.logEvent(QStringLiteral("[DISCHARGE] Resumed after a restart: target %1%.")
                                    .arg(wholePercent(state_.dischargeTarget)));
            scheduleDischargeWatchdog();
        }
    }
    if (const std::optional<double> limit = p.doubleValue(kSailingLimitKey)) {
        state_.isSailingModeActive = true;
        state_.sailingLimit = clampedOrTop(*limit, 20, 100);
        state_.sailingHysteresis = clampedOrTop(p.doubleValue(kSailingHysteresisKey).value_or(5), 1, 20);
        // A missing or unknown text falls back to idle. A stored paused state is kept, so the
        // restart does not turn a pause inside the band into a fresh start.
        state_.sailingState =
            sailingStateFromRawValue(p.stringValue(kSailingStateKey).value_or(QString())).value_or(SailingState::idle);
        links_.log.logEvent(QStringLiteral("[SAILING] Resumed after a restart. Limit: %1%, hysteresis: %2%.")
                                .arg(wholePercent(state_.sailingLimit))
                                .arg(wholePercent(state_.sailingHysteresis)));
    }
}

void SailingDischarge::dischargeTargetReached() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // The pass has released the assertion already; CH0I goes with it here too, whatever happened.
    endDischarge();
}

void SailingDischarge::scheduleDischargeWatchdog() {
    // A new session replaces the old one's watchdog: each is judged against its own start.
    watchdog_.cancel();
    // The number travels with the callback: one left from an earlier session no longer matches in
    // watchdogFired and does nothing.
    const std::uint64_t session = ++session_;
    // The lifetime is checked before any member is touched, as the callback may come due after the
    // service has gone.
    watchdog_ = links_.scheduler.postAfter(kWatchdogDelay, [this, lifetime = links_.lifetime, session] {
        if (!lifetime.expired())
            watchdogFired(session);
    });
}

// Judges a session once. If the battery discharges, the session goes on and no further check is
// scheduled; if not, it is ended, the clients are told and the record is rebuilt.
void SailingDischarge::watchdogFired(std::uint64_t session) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (session != session_ || !state_.isDischargeActive)
        return;
    const double percentage = links_.charge.record().percentage;
    if (batteryDischarges(percentage))
        return;
    links_.log.logEvent(QStringLiteral("⚠️ [DISCHARGE] No drop after %1s (SoC still %2%). DisableInflow "
                                       "ineffective on this Mac — cancelling.")
                            .arg(180)
                            .arg(wholePercent(percentage)));
    endDischarge();
    links_.notices.send(notice::DischargeUnsupported{});
    links_.charge.rebuildRecord();
}

std::optional<BatteryHardwareReading> SailingDischarge::batteryNow() const {
    return links_.readBattery ? links_.readBattery() : std::nullopt;
}

// Three signs are tried in turn and one is enough: the percentage, the current, the charge lost
// since the start. For a start at 80 %, 78.9 counts as a drop and 79 does not. Without a battery
// reading the percentage alone decides.
bool SailingDischarge::batteryDischarges(double percentage) const {
    // The whole percent alone would need about 0.4 % a minute to show a drop in the watchdog's time,
    // twice what an idle Mac draws: the battery's own figures say it sooner.
    if (percentage < state_.dischargeStartPercent - 1)
        return true;
    const std::optional<BatteryHardwareReading> now = batteryNow();
    if (!now)
        return false;
    // Current leaving the battery is negative, hence the minus sign. A draw too small for this
    // test can still pass the next one.
    if (now->amperage && *now->amperage <= -kDischargingMilliamps)
        return true;
    // Start minus now is positive when charge was lost; a battery that gained charge gives a
    // negative difference and fails. Both figures must be known.
    return sessionStartCharge_ && now->rawCurrentCapacity &&
           *sessionStartCharge_ - *now->rawCurrentCapacity >= kDischargedMilliampHours;
}

// --- the assertion and CH0I ------------------------------------------------------------------------

void SailingDischarge::acquireDischargeAssertion() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // An id of 0 means that no assertion is held. Creating a second one would overwrite the first
    // id, and the first could then no longer be released.
    if (assertionId_ != 0)
        return;
    // Another system has no assertion that stops the charger's inflow: the force-discharge written
    // below (a laptop's charge_behaviour) is the whole of it there, and asking would only fail.
    if (!links_.systemInfo.isMacOS())
        return writeForceDischarge(true);
    platform::power::AssertionId id = 0;
    const platform::IOReturn status = links_.assertions.create(platform::power::kAssertionDisableInflow, kAssertionName,
                                                               id, platform::power::kAssertionLevelOn);
    // A success with id 0 counts as a failure, because releaseDischargeAssertion could not tell it
    // from holding none.
    if (status == platform::kIOReturnSuccess && id != 0) {
        assertionId_ = id;
        links_.log.logEvent(QStringLiteral("[DISCHARGE] DisableInflow assertion acquired (id: %1)").arg(id));
    } else {
        links_.log.logEvent(
            QStringLiteral("⚠️ [DISCHARGE] Failed to acquire DisableInflow assertion (err: %1)").arg(status));
    }
    // Without the assertion the key alone still runs the Mac from its battery.
    writeForceDischarge(true);
}

// The assertion and the key are tracked apart because either can be on without the other: off
// macOS there is no assertion, and a failed create still writes the key. A second call finds both
// cleared and does nothing.
void SailingDischarge::releaseDischargeAssertion() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (assertionId_ != 0) {
        (void)links_.assertions.release(assertionId_);
        assertionId_ = 0;
        links_.log.logEvent(QStringLiteral("[DISCHARGE] DisableInflow assertion released"));
    }
    if (forceDischargeOn_)
        writeForceDischarge(false);
}

void SailingDischarge::writeForceDischarge(bool on) {
    if (!links_.smcQueue.firmware().isForceDischargeAvailable)
        return;
    // Notes what was asked for before the queued job has run. A release right after an acquire
    // therefore still sees the key as on, and its off write lines up behind the on write.
    forceDischargeOn_ = on;
    // A failed write is not retried: the next end of a discharge, the start-up clear and the
    // orderly stop all switch the key off again.
    links_.smcQueue.async([on](SMCManager& smc) { (void)smc.writeKey(SMCManager::CH0I, on ? 1 : 0); });
}

void SailingDischarge::clearLeftoverForceDischarge(bool keep) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!links_.smcQueue.firmware().isForceDischargeAvailable)
        return;
    std::optional<SMCResult<std::uint8_t>> value;
    // The value decides what follows, so this waits for the read. That is also why the job may
    // fill a local by reference and the result can be dereferenced at once.
    links_.smcQueue.sync([&value](SMCManager& smc) { value = smc.readKey(SMCManager::CH0I); });
    // A key that could not be read counts as not on here.
    const bool on = *value && value->value() != 0;
    if (keep) {
        // The restored run goes on discharging; its end switches the key off.
        forceDischargeOn_ = on;
        return;
    }
    if (on)
        links_.log.logEvent(
            QStringLiteral("[DISCHARGE] Force-discharge left on by an earlier run — switching it off."));
    // Also when the key could not be read: off is the safe value whatever it held.
    writeForceDischarge(false);
}

// --- sailing ---------------------------------------------------------------------------------------

void SailingDischarge::startSailingMode(double limit, double hysteresis, ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const double top = clampedOrTop(limit, 20, 100);
    const double band = clampedOrTop(hysteresis, 1, 20);
    // After the clamps only one pair is left to refuse: a limit of 20 with a band of 20, which
    // would put the resume point at 0 %.
    if (!(band < top))
        return refuse(
            kSailingTag, reply,
            QStringLiteral("Hysteresis (%1%) must be less than limit (%2%).").arg(decimalText(band), decimalText(top)));
    if (links_.calibrationRunning())
        return refuse(kSailingTag, reply, QStringLiteral("Cannot start sailing mode: calibration in progress."));
    if (state_.isDischargeActive)
        return refuse(kSailingTag, reply, QStringLiteral("Cannot start sailing mode: discharge is active."));

    state_.isSailingModeActive = true;
    state_.sailingLimit = top;
    state_.sailingHysteresis = band;
    // Starts as idle whatever the charge is; the move to paused comes later through
    // setSailingState.
    state_.sailingState = SailingState::idle;
    keepSailing();
    // The limit fills both %1 places. A limit of 80 with a band of 5 reads as paused at 80 % and
    // resumed at 75 %.
    links_.log.logEvent(QStringLiteral("[SAILING] Started. Limit: %1%, hysteresis: %2%. Charging paused at %1%, "
                                       "resumed at %3%.")
                            .arg(wholePercent(top))
                            .arg(wholePercent(band))
                            .arg(wholePercent(top - band)));
    links_.charge.rebuildRecord();
    reply(true, std::nullopt);
}

void SailingDischarge::cancelSailingMode(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!state_.isSailingModeActive)
        return reply(false, QStringLiteral("No active sailing mode session."));
    // Cleared before keepSailing, which otherwise would store the session again instead of
    // removing its keys.
    state_.isSailingModeActive = false;
    state_.sailingState = SailingState::idle;
    keepSailing();
    links_.log.logEvent(
        QStringLiteral("[SAILING] Cancelled by user at SoC %1%.").arg(wholePercent(links_.charge.record().percentage)));
    links_.charge.rebuildRecord();
    reply(true, std::nullopt);
}

// Returns early on an unchanged state, so repeated calls do not write the preferences each time.
// Without an active session the state changes in memory only, since a stored one would have no
// session to belong to.
void SailingDischarge::setSailingState(SailingState state) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (state_.sailingState == state)
        return;
    state_.sailingState = state;
    if (state_.isSailingModeActive)
        keepSailing();
}
