#include "BrenmoralixDaemon/control/NativeLimitObserver.h"

#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ServiceText.h"

NativeLimitObserver::NativeLimitObserver(Links links) : links_(links) {}

void NativeLimitObserver::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::restoreSystemPowerSettings() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::disableHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::restoreHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::reCheckHardwareOverrides() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

std::optional<bool> NativeLimitObserver::isOBCEnabled() {
    return std::nullopt;
}

bool NativeLimitObserver::isNativeChargeLimitActive() {
    return false;
}

bool NativeLimitObserver::supportsSmartSystemMode() const {
    return links_.systemInfo.isAppleSilicon() && links_.systemInfo.operatingSystemVersion().isAtLeast(26, 4);
}

bool NativeLimitObserver::forceSmartSystemMode() const {
    return links_.preferences.boolValue(kForceSmartSystemModeKey).value_or(false);
}

void NativeLimitObserver::activatePrecisionHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::deactivatePrecisionHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void NativeLimitObserver::notePrecisionHoldPass(std::optional<std::uint8_t> cachedNativeLimit, int overshootCount,
                                                int stabilizeCount) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.cachedNativeLimit = cachedNativeLimit;
    hold_.overshootCount = overshootCount;
    hold_.stabilizeCount = stabilizeCount;
}

void NativeLimitObserver::clearStaleHold() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.clearStale();
}

void NativeLimitObserver::forgetCachedLimit() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.cachedNativeLimit.reset();
}

void NativeLimitObserver::writeOwnLimit(std::uint8_t limit) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    hold_.noteOwnLimitWrite(limit, links_.scheduler.monotonicNow());
    links_.provider.writeLimit(limit);
}

void NativeLimitObserver::checkOptimizedBatteryCharging(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void NativeLimitObserver::disableOptimizedBatteryCharging(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void NativeLimitObserver::readNativeChargeLimit(NativeLimitReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    std::optional<int> native = links_.provider.readLimitFromPmset();
    if (!native)
        native = links_.provider.readLimitFromBatteryUIPrefs();
    if (native)
        return reply(static_cast<qint64>(*native));
    links_.smcQueue.async([lifetime = links_.lifetime, reply = std::move(reply)](SMCManager& smc) {
        if (lifetime.expired())
            return reply(std::nullopt);
        const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
        reply(bclm ? std::optional<qint64>(bclm.value()) : std::nullopt);
    });
}
