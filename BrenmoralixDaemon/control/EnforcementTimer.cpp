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
    links_.notices.sendWeeklyReportIfDue(links_.history.getHistory());
    links_.nativeLimit.reCheckHardwareOverrides();
    const KXBatteryState& record = links_.charge.record();
    drain_.collect({record.batteryWatts, record.percentage, record.powerSource});
    if (chargingStrategy(links_.charge.chargeModes()) == ChargingStrategy::hardware)
        pollBCLM();
}

void EnforcementTimer::pollBCLM() {
    platform::Scheduler* scheduler = &links_.scheduler;
    // What the actuation writes: the limit in force, so a top-up or a calibration's charge phase is
    // not taken for someone else's change. A value that matches it needs nothing of the main
    // queue; a mismatch is judged there again against the limit in force by then.
    const auto expectedNow = [this] {
        return actuation::bclmValue(effectiveHardwareChargeLimit(links_.charge.chargeModes()));
    };
    links_.smcQueue.async(
        [this, scheduler, lifetime = links_.lifetime, expected = expectedNow(), expectedNow](SMCManager& smc) {
            const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
            if (!bclm || bclm.value() == expected)
                return;
            scheduler->post([this, lifetime, held = bclm.value(), expectedNow] {
                if (lifetime.expired())
                    return;
                const std::uint8_t expected = expectedNow();
                if (held == expected)
                    return;
                links_.log.logEvent(
                    QStringLiteral("[BCLM POLL] External mismatch: SMC has %1% vs expected %2%. Re-applying.")
                        .arg(held)
                        .arg(expected));
                links_.charge.syncBCLMToHardware();
            });
        });
}
