/*
 * Checks how the state of a charge service turns into SMC key writes and log lines. Each service
 * test sets fields on a fresh ActuationService, runs actuate() or syncBCLMToHardware(), and
 * compares the recorded writes, the log or the keys' final bytes. Errors are injected by key
 * through failingKeys or queued in nextFailures, and retries run on the manual clock, so a wait
 * takes no real time.
 */
#include "tests/daemon/ActuationService.h"

#include <gtest/gtest.h>

namespace {

FakeSmcError exclusive() {
    return exclusiveAccessError();
}

// One table row is one machine setup with the writes it must give. The lists are compared in
// order: the limit first, then the inhibit keys, then the LED. A Mac with `tahoe` set gets the
// single four-byte CHTE in place of the CH0B and CH0C pair.
TEST(SmcActuation, WritesTheLimitTheInhibitAndTheLedAsTheMachineNeeds) {
    struct Case {
        const char* name;
        bool tahoe;
        // Empty means the machine has no such flag, which differs from a flag of 0: the last row,
        // with no flag, expects one more write, CH0C=1, after the usual pair.
        std::optional<std::int64_t> flag;
        bool led;
        bool shouldCharge;
        double limit;
        QStringList writes;
        QString line;
    };
    const Case cases[] = {
        {"inhibit through CH0B and CH0C",
         false,
         1,
         false,
         false,
         80,
         {"BCLM=80", "CH0B=2", "CH0C=2"},
         "[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 80%, inhibit: true"},
        {"allow through CHTE",
         true,
         1,
         false,
         true,
         80,
         {"BCLM=80", "CHTE=0,0,0,0"},
         "[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 80%, inhibit: false"},
        {"inhibit through CHTE with the LED",
         true,
         1,
         true,
         false,
         90,
         {"BCLM=90", "CHTE=1,0,0,0", "ACLC=2"},
         "[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 90%, inhibit: true"},
        {"allow with the LED",
         false,
         0,
         true,
         true,
         80,
         {"BCLM=80", "CH0B=0", "CH0C=0", "ACLC=1"},
         "[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 80%, inhibit: false"},
        {"a Mac without the Apple-silicon flag",
         false,
         std::nullopt,
         false,
         false,
         80,
         {"BCLM=80", "CH0B=2", "CH0C=2", "CH0C=1"},
         "[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 80%, inhibit: true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each row, since writes and log lines pile up in the service and would
        // spill into the next comparison.
        auto service = std::make_shared<ActuationService>();
        service->tahoe = c.tahoe;
        service->info.flag = c.flag;
        service->magsafeLEDEnabled = c.led;
        service->customChargeLimit = c.limit;
        service->actuate(c.shouldCharge);
        EXPECT_EQ(service->smc.writes, c.writes);
        EXPECT_EQ(service->log, QStringList{c.line});
    }
}

TEST(SmcActuation, TheLogReportsTheEffectiveLimitBeforeClamping) {
    auto service = std::make_shared<ActuationService>();
    // The discharge target replaces the default limit of 80. BCLM ends at 20, the lowest value
    // written for a target of 15, while the log line keeps the 15 that was asked for.
    service->isDischargeActive = true;
    service->dischargeTarget = 15;
    service->actuate(false);
    EXPECT_EQ(service->smc.keys["BCLM"], std::vector<std::uint8_t>{20});
    EXPECT_EQ(service->log.last(),
              QStringLiteral("[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 15%, inhibit: true"));

    // With the discharge off, the top-up decides the limit, so BCLM goes to 100 and not back to
    // 80.
    service->isDischargeActive = false;
    service->isTemporaryOverride = true;
    service->actuate(true);
    EXPECT_EQ(service->smc.keys["BCLM"], std::vector<std::uint8_t>{100});
}

TEST(SmcActuation, TheFirmwareLimitFollowsTheEffectiveLimitAndWhatTheSmcHolds) {
    auto service = std::make_shared<ActuationService>();
    service->chlsAvailable = true;
    service->actuate(false);
    service->isTemporaryOverride = true; // a top-up must lift it
    service->actuate(true);
    // A second pass in the same state repeats BCLM, CH0B and CH0C but leaves out CHLS, because the
    // SMC already holds 100. That is why the expected list has three writes for this pass and four
    // for the others.
    service->actuate(true);
    service->isTemporaryOverride = false;
    service->actuate(false);
    EXPECT_EQ(service->smc.writes,
              (QStringList{"BCLM=80", "CH0B=2", "CH0C=2", "CHLS=80", "BCLM=100", "CH0B=0", "CH0C=0", "CHLS=100",
                           "BCLM=100", "CH0B=0", "CH0C=0", "BCLM=80", "CH0B=2", "CH0C=2", "CHLS=80"}));

    // Something else sets CHLS behind the service's back (as macOS may during sleep): the next pass
    // sees what the SMC holds and puts its own value back.
    service->smc.keys["CHLS"] = {100};
    // Drops the earlier passes' writes so that the next comparison sees one pass alone.
    service->smc.writes.clear();
    service->actuate(false);
    EXPECT_EQ(service->smc.writes, (QStringList{"BCLM=80", "CH0B=2", "CH0C=2", "CHLS=80"}));

    // Only the firmware limit fails here. Its error gets a [SYNC] line of its own, and the value
    // must not count as written: the SMC still holds 80 while 85 is wanted, so the pass after the
    // failure has to write CHLS again.
    service->smc.failingKeys[QStringLiteral("CHLS")] = {0, QStringLiteral("no CHLS")};
    service->customChargeLimit = 85;
    service->actuate(false);
    EXPECT_TRUE(service->log.contains(QStringLiteral("[SYNC] ERROR: CHLS write failed: no CHLS")));
    service->smc.failingKeys.clear();
    service->smc.writes.clear();
    service->actuate(false); // tried again
    EXPECT_EQ(service->smc.writes, (QStringList{"BCLM=85", "CH0B=2", "CH0C=2", "CHLS=85"}));
}

TEST(SmcActuation, ExclusiveAccessIsRetriedWithAGrowingBackOff) {
    auto service = std::make_shared<ActuationService>();
    // Each attempt uses up one queued error at its first write, so five errors make attempts one
    // to five fail and let the sixth through.
    for (int i = 0; i < 5; ++i)
        service->smc.nextFailures.push_back(exclusive());
    service->actuate(false);
    // Each wait is due only once its whole delay has passed.
    const double waits[] = {0.2, 0.36, 0.648, 1.1664, 2.09952};
    // Each wait is 1.8 times the one before: 0.2, 0.36, 0.648 and so on. Stopping one microsecond
    // short shows that nothing runs early; the last microsecond starts the next attempt. The write
    // list is still empty at the fifth check, as an attempt that meets exclusive access at the
    // limit goes no further.
    for (const double wait : waits) {
        service->clock.advance(platform::seconds(wait) - std::chrono::microseconds(1));
        EXPECT_TRUE(service->smc.writes.isEmpty());
        service->clock.advance(std::chrono::microseconds(1));
    }
    // The log rounds the delays to two decimals, so 0.648 shows as 0.65 and 2.09952 as 2.10,
    // though the clock waits the exact time.
    EXPECT_EQ(service->log, (QStringList{
                                QStringLiteral("[HARDWARE] SMC exclusive access (attempt 1/6) — retrying in 0.20s"),
                                QStringLiteral("[HARDWARE] SMC exclusive access (attempt 2/6) — retrying in 0.36s"),
                                QStringLiteral("[HARDWARE] SMC exclusive access (attempt 3/6) — retrying in 0.65s"),
                                QStringLiteral("[HARDWARE] SMC exclusive access (attempt 4/6) — retrying in 1.17s"),
                                QStringLiteral("[HARDWARE] SMC exclusive access (attempt 5/6) — retrying in 2.10s"),
                                QStringLiteral("[HARDWARE] SMC write OK (attempt 6) — chargeLimit: 80%, inhibit: true"),
                            }));
    EXPECT_EQ(service->smc.keys["CH0C"], std::vector<std::uint8_t>{2});
}

TEST(SmcActuation, SixExclusiveFailuresEndTheActuation) {
    auto service = std::make_shared<ActuationService>();
    for (int i = 0; i < 6; ++i)
        service->smc.nextFailures.push_back(exclusive());
    service->actuate(false);
    // The five waits add up to about 4.47 seconds, so 30 seconds would leave ample time for a
    // seventh attempt to show itself.
    service->clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(service->log.last(), QStringLiteral("[HARDWARE] SMC write failed after 6 attempt(s): exclusive access"));
    // Five retry lines and the closing failure line.
    EXPECT_EQ(service->log.size(), 6);
    // Nothing is left on the clock, so the actuation has really ended and is not just waiting.
    EXPECT_EQ(service->clock.pendingCount(), 0u);
}

TEST(SmcActuation, RetryDelaysStopGrowingAtFourSeconds) {
    EXPECT_DOUBLE_EQ(actuation::nextRetryDelay(2.09952), 3.779136);
    EXPECT_DOUBLE_EQ(actuation::nextRetryDelay(3.779136), 4.0);
    EXPECT_DOUBLE_EQ(actuation::nextRetryDelay(4.0), 4.0);
}

TEST(SmcActuation, OtherFailuresAreNotRetried) {
    auto service = std::make_shared<ActuationService>();
    service->smc.failingKeys[QStringLiteral("CH0B")] = {0, QStringLiteral("key not supported: CH0B")};
    service->actuate(false);
    // Gives a wrongly scheduled retry time to run; the single log line and the single write then
    // prove there was none.
    service->clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(service->smc.writes, QStringList{QStringLiteral("BCLM=80")}); // CH0C never written
    EXPECT_EQ(service->log,
              QStringList{QStringLiteral("[HARDWARE] SMC write failed after 1 attempt(s): key not supported: CH0B")});
}

// A limit the machine refuses (not another client's hold) still lets the inhibit through: the
// battery stops at the limit although its limit key could not be written, and the failure is said.
TEST(SmcActuation, ARefusedLimitStillWritesTheInhibit) {
    auto service = std::make_shared<ActuationService>();
    service->smc.failingKeys[QStringLiteral("BCLM")] = {0, QStringLiteral("BAT0 refused the threshold")};
    // Compare this with exclusive access, which stops the attempt at the same key before the
    // inhibit is written. Here both inhibit keys go out, yet the log has only the failure line and
    // no line saying the write was OK.
    service->actuate(false);
    service->clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(service->smc.writes, (QStringList{QStringLiteral("CH0B=2"), QStringLiteral("CH0C=2")}));
    EXPECT_EQ(service->log, QStringList{QStringLiteral(
                                "[HARDWARE] SMC write failed after 1 attempt(s): BAT0 refused the threshold")});
}

TEST(SmcActuation, LedAndDischargeModeFailuresDoNotEndTheAttempt) {
    auto service = std::make_shared<ActuationService>();
    service->info.flag.reset();
    service->magsafeLEDEnabled = true;
    service->smc.failingKeys[QStringLiteral("ACLC")] = {0, QStringLiteral("no LED")};
    // The LED error is logged at once and on its own, ahead of the result line, and the first
    // attempt still counts as successful.
    service->actuate(true);
    EXPECT_EQ(service->log,
              (QStringList{QStringLiteral("[HARDWARE] SMC MagSafe LED write failed: no LED"),
                           QStringLiteral("[HARDWARE] SMC write OK (attempt 1) — chargeLimit: 80%, inhibit: false")}));
}

TEST(SmcActuation, SyncWritesOnlyTheLimit) {
    auto service = std::make_shared<ActuationService>();
    // Storage mode brings the effective limit to 50 while the user's own limit stays at 80; the
    // log line names both.
    service->isStorageModeEnabled = true;
    actuation::syncBCLMToHardware(*service);
    // Runs whatever the sync has put on the clock before the results are compared.
    service->clock.runUntilIdle();
    EXPECT_EQ(service->smc.writes, QStringList{QStringLiteral("BCLM=50")});
    EXPECT_EQ(service->log,
              QStringList{QStringLiteral("[HARDWARE] BCLM proactively synced to 50% [storage user=80%]")});
    // Without the smart system strategy, macOS's own limit is left alone.
    EXPECT_TRUE(service->native.written.empty());
}

TEST(SmcActuation, SyncOnTheSmartSystemStrategyWritesMacOSLimitFirst) {
    auto service = std::make_shared<ActuationService>();
    service->smartSystemPreference = true;
    service->customChargeLimit = 85;
    actuation::syncBCLMToHardware(*service);
    service->clock.runUntilIdle();
    // On this strategy the same 85 also goes to macOS's limit, and the service remembers both the
    // value and the time of the write.
    EXPECT_EQ(service->native.written, std::vector<int>{85});
    EXPECT_EQ(service->cachedNativeLimit, 85);
    EXPECT_EQ(service->lastNativeLimitWriteTime, service->clock.monotonicNow());
    EXPECT_EQ(service->log, QStringList{QStringLiteral("[SMART SYS] BCLM+Native written: 85% [user=85%]")});

    // The same limit again: the debounce window stays where it was, macOS's limit is still written.
    service->clock.advance(std::chrono::seconds(10));
    actuation::syncBCLMToHardware(*service);
    service->clock.runUntilIdle();
    EXPECT_EQ(service->native.written, (std::vector<int>{85, 85}));
    // The stored time is still that of the first write, ten seconds back: repeating an unchanged
    // limit must not restart the window.
    EXPECT_EQ(service->lastNativeLimitWriteTime, service->clock.monotonicNow() - std::chrono::seconds(10));
}

TEST(SmcActuation, SyncFailureIsLoggedOnce) {
    auto service = std::make_shared<ActuationService>();
    service->smc.failingKeys[QStringLiteral("BCLM")] = {0, QStringLiteral("write failed: BCLM")};
    actuation::syncBCLMToHardware(*service);
    // Unlike an actuation under exclusive access, a failed sync makes no further attempt, so ten
    // seconds later there is still one line.
    service->clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(service->log, QStringList{QStringLiteral("⚠️ BCLM sync failed: write failed: BCLM")});
}

} // namespace
