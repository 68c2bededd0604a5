/*
 * Keeps the service's charge limit and the system's own in step: it adopts limits changed
 * elsewhere, switches the system's overrides off and on, and starts and ends the precision hold.
 * The hold's state is shared by these jobs: the watch reads the time of the last own write from
 * it, and adoption updates its cached limit. Methods that change that state check that they run on
 * the main queue. Key writes finish later, and their callbacks test the lifetime token before they
 * touch this object. At shutdown the hold is dropped and factory charging restored before the SMC
 * connection closes.
 */
#include "BrenmoralixDaemon/control/NativeLimitObserver.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ReentryGuard.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"

#include <algorithm>

namespace {

// Clamps in 64 bits before narrowing: 300 becomes 100, where a cast alone would have made it 44.
// The bounds themselves must fit in eight bits, with `low` no greater than `high`.
std::uint8_t clampedLimit(std::int64_t limit, std::int64_t low, std::int64_t high) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(limit, low, high));
}

} // namespace

NativeLimitObserver::NativeLimitObserver(Links links)
    : links_(links), overrides_(links.scheduler, links.processRunner, links.pmset, links.systemInfo, links.preferences,
                                [&log = links.log](const QString& line) { log.logEvent(line); }),
      watch_(NativeLimitWatch::Links{.scheduler = links.scheduler,
                                     .notifications = links.notifications,
                                     .folderWatch = links.folderWatch,
                                     .consoleUser = links.consoleUser,
                                     .systemInfo = links.systemInfo,
                                     .log = [&log = links.log](const QString& line) { log.logEvent(line); }},
             NativeLimitWatch::Hooks{.adoptsNativeLimit = [this] { return forceSmartSystemMode(); },
                                     .lastNativeLimitWriteTime = [this] { return hold_.lastNativeLimitWriteTime; },
                                     .nativeLimitMayHaveChanged = [this] { adoptNativeLimitIfChanged(); }}) {}

void NativeLimitObserver::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    watch_.start();
}

bool NativeLimitObserver::supportsSmartSystemMode() const {
    return NativeLimitWatch::isSupported(links_.systemInfo);
}

// A preference that was never set counts as off.
bool NativeLimitObserver::forceSmartSystemMode() const {
    return links_.preferences.boolValue(kForceSmartSystemModeKey).value_or(false);
}

// --- the user's changes to macOS's limit ---------------------------------------------------------

void NativeLimitObserver::adoptNativeLimitIfChanged() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (!forceSmartSystemMode())
        return;
    const std::optional<int> native = links_.provider.readLimit();
    // A limit that cannot be read, lies outside 80 to 100 or equals the user's own changes
    // nothing. With 80 stored, a reading of 85 is adopted; the next reading of 85 stops here, so
    // repeated change signals do no further work.
    if (!native || *native < 80 || *native > 100 || *native == wholePercent(links_.settings->customChargeLimit))
        return;
    logEvent(QStringLiteral("[SMART SYS] External limit %1%. Adopting.").arg(*native));
    links_.provider.noteUsersOwnLimit(*native);
    // This is the value the check above compares with, so from here on the same reading counts as
    // known.
    links_.settings.amend([value = *native](ChargeSettings& next) { next.customChargeLimit = value; });
    // The user chose it in the Battery settings: it is the user's limit from now on, and a restart
    // must not push the limit stored before over it.
    links_.preferences.setDouble(settings::kChargeLimitKey, *native);
    // The range check above makes the cast lossless. The time of the last own write is left alone,
    // because the service wrote nothing and no debounce window should open.
    hold_.cachedNativeLimit = static_cast<std::uint8_t>(*native);
    links_.charge.rebuildRecord();
    // The SMC's keys still hold the previous limit, which would stop the battery short of the
    // adopted one: they follow it now, not at the next settings record.
    links_.charge.syncBCLMToHardware();
}

// True tells the enforcement tick that the difference was handled as an adoption. False lets it go
// on to poll the limit keys, where a value that was not adopted is replaced by the limit in force.
bool NativeLimitObserver::adoptMachineLimitAtTick() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (links_.systemInfo.isMacOS() || !forceSmartSystemMode())
        return false;
    const std::optional<int> found = links_.provider.readLimit();
    // The limit the service holds itself, a top-up's 100 among them, is no other program's.
    const std::uint8_t held = effectiveHardwareChargeLimit(links_.charge.chargeModes());
    // During a top-up with a user limit of 80 the held limit is 100: a reading of 100 is the
    // service's own and 80 is the user's, so neither is adopted, while 90 is. A reading of 60 is
    // out of range and is left to the key poll.
    if (!found || *found == held || *found < 80 || *found > 100 ||
        *found == wholePercent(links_.settings->customChargeLimit))
        return false;
    logEvent(QStringLiteral("[SMART SYS] The battery's charge limit is %1%, not the %2% the service holds: changed by "
                            "another program.")
                 .arg(*found)
                 .arg(held));
    adoptNativeLimitIfChanged();
    return true;
}

// --- macOS's overrides ---------------------------------------------------------------------------

void NativeLimitObserver::disableHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    overrides_.disableHardwareOverrides();
}

void NativeLimitObserver::restoreHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    overrides_.restoreHardwareOverrides();
}

void NativeLimitObserver::reCheckHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // A nested call, made while an earlier re-check is still running, returns here instead of
    // switching and actuating a second time.
    if (reChecking_ || !links_.charge.needsHardwareOverrideDisabled())
        return;
    const ReentryGuard reChecking(reChecking_);
    // If no override had come back, the last charge decision still stands and the SMC is left
    // alone. Otherwise charging is allowed only strictly below the limit in force: with a limit of
    // 80, a charge of 79.5 gives true and 80 gives false.
    if (!overrides_.switchOffReenabledOverrides())
        return;
    // macOS's change may have undone the charge decision: it is applied again.
    const bool shouldCharge =
        links_.charge.record().percentage < effectiveHardwareChargeLimit(links_.charge.chargeModes());
    logEvent(QStringLiteral("[ENFORCE] Re-applying SMC actuation after powerd override (shouldCharge: %1)")
                 .arg(shouldCharge ? QStringLiteral("true") : QStringLiteral("false")));
    links_.charge.performHardwareActuation(shouldCharge);
}

std::optional<bool> NativeLimitObserver::isOBCEnabled() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    return overrides_.isOBCEnabled();
}

bool NativeLimitObserver::isNativeChargeLimitActive() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    return overrides_.isNativeChargeLimitActive();
}

void NativeLimitObserver::checkOptimizedBatteryCharging(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    overrides_.checkOptimizedBatteryCharging(std::move(reply));
}

void NativeLimitObserver::disableOptimizedBatteryCharging(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    overrides_.disableOptimizedBatteryCharging(std::move(reply));
}

// --- precision hold ------------------------------------------------------------------------------

bool NativeLimitObserver::canWriteCHLS() const {
    // Chooses between the two ways of holding, by CHLS or by switching charging off. The
    // enforcement tick uses the same test to decide whether to read CHLS back, so the two must
    // change together.
    return links_.systemInfo.isAppleSilicon() && links_.smcQueue.firmware().isCHLSAvailable;
}

void NativeLimitObserver::activatePrecisionHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // The hold counts as active while the CHLS write is still under way; a failed write takes this
    // back in the callback.
    hold_.isActive = true;
    if (!canWriteCHLS()) {
        links_.charge.performHardwareActuation(false);
        disableHardwareOverrides();
        links_.charge.rebuildRecord();
        // A native limit of 0% in this line means that none was cached.
        logEvent(QStringLiteral("[PRECISION HOLD] Activated — native limit %1%, actual %2%")
                     .arg(hold_.cachedNativeLimit.value_or(0))
                     .arg(wholePercent(links_.charge.record().percentage)));
        return;
    }
    // The cached native limit goes first and the user's limit stands in when there is none. A
    // cached 80 stays 80, while a user limit of 15 is raised to 20.
    const std::uint8_t limit = clampedLimit(
        hold_.cachedNativeLimit ? *hold_.cachedNativeLimit : wholePercent(links_.settings->customChargeLimit), 20, 100);
    links_.charge.writeFirmwareLimit(
        actuation::chlsValue(limit), [this, lifetime = links_.lifetime, limit](const std::optional<QString>& failure) {
            if (lifetime.expired())
                return;
            // The overrides are switched off only once the firmware has taken the limit, so the
            // success path goes on in holdActivated.
            if (!failure)
                return holdActivated(limit);
            logEvent(QStringLiteral("[PRECISION HOLD] ERROR: CHLS write failed: ") + *failure);
            // Without CHLS the hold has nothing holding the charge: it ends here, and the charge
            // is held back the ordinary way instead, so charging is never left undecided.
            hold_.isActive = false;
            links_.charge.performHardwareActuation(false);
            links_.charge.rebuildRecord();
        });
}

void NativeLimitObserver::holdActivated(std::uint8_t limit) {
    disableHardwareOverrides();
    links_.charge.rebuildRecord();
    logEvent(QStringLiteral("[PRECISION HOLD] Activated via CHLS: %1%").arg(limit));
}

void NativeLimitObserver::deactivatePrecisionHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const std::optional<int> read = links_.provider.readBattlimit();
    // A fresh reading wins over the cached limit; with neither, 100 leaves the charge uncapped.
    const std::int64_t native = read ? *read : hold_.cachedNativeLimit ? *hold_.cachedNativeLimit : 100;
    hold_.overshootCount = 0;
    hold_.stabilizeCount = 0;
    // The counters and the cooldown change at once, but the hold stays active until the write
    // reports back. Until then a reader can see an active hold together with a running cooldown.
    hold_.cooldownEnd = links_.scheduler.monotonicNow() + platform::seconds(kPrecisionHoldCooldownSeconds);
    // A failed write is dropped: the hold ends all the same.
    if (canWriteCHLS()) {
        // The floor is 10 on this path and 20 on the BCLM path below: a native limit of 15 goes
        // out as 15 here and as 20 there.
        const std::uint8_t limit = clampedLimit(native, 10, 100);
        links_.charge.writeFirmwareLimit(limit,
                                         [this, lifetime = links_.lifetime, limit](const std::optional<QString>&) {
                                             if (!lifetime.expired())
                                                 holdDeactivated(limit, true);
                                         });
        return;
    }
    const std::uint8_t limit = clampedLimit(native, 20, 100);
    // The scheduler is captured by itself because the work runs on the SMC queue, where `this` may
    // already be gone. Members are touched only after the hop back to the main queue and the
    // lifetime check.
    platform::Scheduler* scheduler = &links_.scheduler;
    links_.smcQueue.async([this, scheduler, lifetime = links_.lifetime, limit](SMCManager& smc) {
        (void)smc.writeKey(SMCManager::BCLM, limit);
        scheduler->post([this, lifetime, limit] {
            if (!lifetime.expired())
                holdDeactivated(limit, false);
        });
    });
}

// Common end of both ways out of the hold. The flag is cleared first, so whatever reads the hold
// while the overrides are restored and the record rebuilt finds it ended.
void NativeLimitObserver::holdDeactivated(std::uint8_t limit, bool viaCHLS) {
    hold_.isActive = false;
    restoreHardwareOverrides();
    links_.charge.rebuildRecord();
    logEvent((viaCHLS ? QStringLiteral("[PRECISION HOLD] Deactivated (CHLS) — cooldown 60s, native limit %1%")
                      : QStringLiteral("[PRECISION HOLD] Deactivated — cooldown 60s, native limit %1%"))
                 .arg(limit));
}

// Replaces all three values as given: passing no limit forgets the cached one. The active flag and
// the cooldown are not touched.
void NativeLimitObserver::notePrecisionHoldPass(std::optional<std::uint8_t> cachedNativeLimit, int overshootCount,
                                                int stabilizeCount) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.cachedNativeLimit = cachedNativeLimit;
    hold_.overshootCount = overshootCount;
    hold_.stabilizeCount = stabilizeCount;
}

// Changes only the remembered state. Unlike deactivatePrecisionHold it writes no key, restores no
// override and starts no cooldown.
void NativeLimitObserver::clearStaleHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.clearStale();
}

// A running hold stays active. An activation that finds no cached limit falls back to the user's
// own.
void NativeLimitObserver::forgetCachedLimit() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.cachedNativeLimit.reset();
}

void NativeLimitObserver::writeOwnLimit(std::uint8_t limit) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // Noted before the write, so that a change signal set off by the write already finds the new
    // time. Writing 80 again while 80 is cached leaves the time as it was.
    hold_.noteOwnLimitWrite(limit, links_.scheduler.monotonicNow());
    links_.provider.writeLimit(limit);
}

// --- shutdown ------------------------------------------------------------------------------------

void NativeLimitObserver::restoreSystemPowerSettings() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // The state is dropped directly instead of through deactivatePrecisionHold, whose write would
    // finish in a later callback while the service is shutting down.
    hold_.isActive = false;
    hold_.cachedNativeLimit.reset();
    // The factory sequence on the persistent connection first; the service then writes it once
    // more through a connection of its own. Waited for: the overrides below start a program, and a
    // process forked while another thread is inside a write may be left holding that thread's locks
    // (a library that wraps file access, as a test bed's does) and never reach its program.
    links_.smcQueue.sync([](SMCManager& smc) { (void)restoreFactoryCharging(smc); });
    // Optimized Battery Charging stays off: only the service's removal gives it back.
    restoreHardwareOverrides();
    links_.provider.restoreLimitFromBeforeOwnWrites();
    // Closed last, because the factory sequence above needs the connection open.
    links_.smcQueue.sync([](SMCManager& smc) { smc.close(); });
}

// Tries pmset, then the battery preferences, then the BCLM key. The first two answer on the main
// queue before this method returns; the key's answer comes later and on the SMC queue, so a reply
// that touches main-queue state must hop there itself.
void NativeLimitObserver::readNativeChargeLimit(NativeLimitReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    std::optional<int> native = links_.provider.readLimitFromPmset();
    if (!native)
        native = links_.provider.readLimitFromBatteryUIPrefs();
    if (native)
        return reply(static_cast<qint64>(*native));
    links_.smcQueue.async([lifetime = links_.lifetime, reply = std::move(reply)](SMCManager& smc) {
        // The caller still gets an answer when the service is gone, so it is not left waiting.
        if (lifetime.expired())
            return reply(std::nullopt);
        const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
        reply(bclm ? std::optional<qint64>(bclm.value()) : std::nullopt);
    });
}
