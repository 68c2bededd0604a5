#include "BrenmoralixDaemon/control/EnforcementTimer.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/SmcActuation.h"

EnforcementTimer::EnforcementTimer(Links links)
    : links_(links), drain_(links.scheduler, links.pmset, links.powerDrain, links.notices) {}

EnforcementTimer::~EnforcementTimer() {
    timer_.cancel();
}

void EnforcementTimer::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    timer_.cancel();
    timer_ = links_.scheduler.repeating(platform::seconds(kIntervalSeconds), [this, lifetime = links_.lifetime] {
        if (!lifetime.expired())
            tick();
    });
    links_.log.logEvent(QStringLiteral("[ENFORCE] 60s enforcement timer started."));
}

void EnforcementTimer::tick() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    // Each step logs its own failures; none stops the next.
    if (links_.settings->isAdaptiveModeEnabled)
        links_.adaptive.evaluate();
    else
        links_.charge.applyThresholdLogic();
    links_.notices.send(notice::WeeklyReport{[&history = links_.history] {
        const std::vector<KXHistorySnapshot> samples = history.getHistory();
        return QList<KXHistorySnapshot>(samples.begin(), samples.end());
    }});
    links_.nativeLimit.reCheckHardwareOverrides();
    const KXBatteryState& record = links_.charge.record();
    drain_.collect({record.batteryWatts, record.percentage, record.powerSource});
    const ChargingStrategy strategy = chargingStrategy(links_.charge.chargeModes());
    // Off macOS the machine's own limit is the key itself (a laptop's end threshold): while it leads,
    // another program's value is adopted there, and one not adopted is put back like any other.
    const bool machineLimitIsTheKey = !links_.systemInfo.isMacOS() && strategy == ChargingStrategy::smartSystem;
    if (strategy == ChargingStrategy::hardware ||
        (machineLimitIsTheKey && !links_.nativeLimit.adoptMachineLimitAtTick()))
        pollLimitKeys();
}

EnforcementTimer::LimitKeys EnforcementTimer::expectedLimitKeys() const {
    // What the actuation writes: the limit in force, so a top-up or a calibration's charge phase is
    // not taken for someone else's change.
    const std::uint8_t limit = effectiveHardwareChargeLimit(links_.charge.chargeModes());
    LimitKeys keys;
    keys.bclm = actuation::bclmValue(limit);
    if (links_.systemInfo.isAppleSilicon() && links_.smcQueue.firmware().isCHLSAvailable)
        keys.chls = actuation::chlsValue(limit);
    return keys;
}

void EnforcementTimer::pollLimitKeys() {
    // A battery that is only read holds no limit of the service's to put back.
    if (links_.smcQueue.firmware().readsOnly)
        return;
    platform::Scheduler* scheduler = &links_.scheduler;
    // Keys that match need nothing of the main queue; a mismatch is judged there again against the
    // limit in force by then. A key that cannot be read is left for the next tick.
    links_.smcQueue.async([this, scheduler, lifetime = links_.lifetime,
                           expected = expectedLimitKeys()](SMCManager& smc) {
        const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
        std::optional<std::uint8_t> chls;
        if (expected.chls)
            if (const SMCResult<std::uint8_t> read = smc.readKey(SMCManager::CHLS))
                chls = read.value();
        const std::optional<std::uint8_t> heldBclm = bclm ? std::optional<std::uint8_t>(bclm.value()) : std::nullopt;
        if ((!heldBclm || *heldBclm == expected.bclm) && (!chls || chls == expected.chls))
            return;
        scheduler->post([this, lifetime, heldBclm, chls] {
            if (lifetime.expired())
                return;
            const LimitKeys expected = expectedLimitKeys();
            bool mismatch = false;
            if (heldBclm && *heldBclm != expected.bclm) {
                mismatch = true;
                links_.log.logEvent(
                    QStringLiteral("[BCLM POLL] External mismatch: SMC has %1% vs expected %2%. Re-applying.")
                        .arg(*heldBclm)
                        .arg(expected.bclm));
            }
            if (chls && expected.chls && *chls != *expected.chls) {
                mismatch = true;
                links_.log.logEvent(
                    QStringLiteral("[CHLS POLL] External mismatch: SMC has %1% vs expected %2%. Re-applying.")
                        .arg(*chls)
                        .arg(*expected.chls));
            }
            if (mismatch)
                links_.charge.syncBCLMToHardware();
        });
    });
}
