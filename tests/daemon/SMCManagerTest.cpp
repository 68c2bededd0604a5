/*
 * Checks SMC access against a simulated Mac: error texts, the firmware probe at open, reads and
 * writes of keys, lost connections, the queue's record of key values, and the return to factory
 * charging. The fixture tests build a machine on a manual scheduler, hand the manager a client of
 * that machine, and compare what the manager answers with what the machine itself holds. Faults
 * are set on the machine between calls, so their place matters: set before open they hit the open,
 * set after it they hit the next access. A counting client stands between manager and machine
 * where a test has to count calls or refuse a single key.
 */
#include "BrenmoralixDaemon/smc/SMCManager.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "tests/daemon/SimulatedMacFixture.h"

#include <gtest/gtest.h>

namespace {

using platform::IOReturn;

// Some codes get a sentence of their own, and the others fall back to the code as eight upper-case
// hex digits, as kIOReturnNotOpen gives 0xE00002CD. The texts are compared whole, so a change of
// wording has to be made here too.
TEST(SMCError, DescriptionsNameTheKeyAndTheCode) {
    struct Case {
        SMCError error;
        const char* text;
    };
    const QString key = QStringLiteral("BCLM");
    // The operation counts as well as the code: kIOReturnNotPrivileged stands here under
    // connection, write and read, with three different texts.
    const Case cases[] = {
        {SMCError::connectionFailed(platform::kIOReturnNotPrivileged),
         "SMC connection failed: not running as root. Daemon must be installed via SMAppService."},
        {SMCError::connectionFailed(platform::kIOReturnNotOpen), "SMC connection failed: 0xE00002CD"},
        {SMCError::keyInfoFailed(key, platform::kIOReturnNotFound), "SMC key info failed for 'BCLM': 0xE00002F0"},
        {SMCError::writeFailed(key, platform::kIOReturnNotPrivileged),
         "SMC write 'BCLM' failed: kIOReturnNotPrivileged — daemon must run as root. Verify registration: System "
         "Settings → General → Login Items & Extensions → enable Brenmoralix."},
        {SMCError::writeFailed(key, platform::kIOReturnExclusiveAccess),
         "SMC write 'BCLM' failed: kIOReturnExclusiveAccess (0xE00002C5) — will retry with backoff."},
        {SMCError::writeFailed(key, platform::kIOReturnError), "SMC write failed for 'BCLM': 0xE00002BC"},
        {SMCError::readFailed(key, platform::kIOReturnNotPrivileged),
         "SMC read 'BCLM' failed: kIOReturnNotPrivileged — daemon must run as root."},
        {SMCError::readFailed(key, platform::kIOReturnError), "SMC read failed for 'BCLM': 0xE00002BC"},
        {SMCError::unsupportedKey(key), "SMC key 'BCLM' is not supported on this hardware."},
        {SMCError::serviceNotFound(), "AppleSMC service not found. Ensure the daemon is running as root."},
    };
    // Several texts hold dashes and arrows that Latin-1 lacks, so they are decoded as UTF-8;
    // decoded as Latin-1, those rows would not match.
    for (const Case& c : cases)
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.text));
    // The flag goes by the code and not by the operation: a read that failed for exclusive access
    // carries it just as a write does.
    EXPECT_TRUE(SMCError::readFailed(key, platform::kIOReturnExclusiveAccess).isExclusiveAccess());
}

class SMCManagerTest : public ::testing::Test {
protected:
    // Lives in the fixture, so it outlasts the machines, managers and queue that the test bodies
    // build on it.
    platform::ManualScheduler scheduler;
};

TEST_F(SMCManagerTest, ProbesTheFirmwareKeysAtOpen) {
    struct Case {
        const char* profile;
        bool tahoe, chls, ch0i;
    };
    // The flags vary independently: the middle profile can force a discharge although it has
    // neither the newer firmware nor CHLS.
    for (const Case c : {Case{"apple-silicon", true, true, true}, Case{"apple-silicon-sonoma", false, false, true},
                         Case{"intel", false, false, false}}) {
        InProcessMac machine(scheduler, QString::fromLatin1(c.profile));
        SMCManager smc(machine.makeSmcClient());
        // The open does the probing that the three flags report, so a failed open ends the test
        // before they are compared.
        ASSERT_TRUE(smc.open()) << c.profile;
        EXPECT_EQ(smc.isTahoeFirmware(), c.tahoe) << c.profile;
        EXPECT_EQ(smc.isCHLSAvailable(), c.chls) << c.profile;
        EXPECT_EQ(smc.isForceDischargeAvailable(), c.ch0i) << c.profile;
    }
}

// The presence of CHTE alone does not decide the firmware; its size has to fit too.
TEST_F(SMCManagerTest, ChteOfAnotherSizeIsNotTheNewerFirmware) {
    platform::simmac::SimulatedMacProfile profile =
        *platform::simmac::SimulatedMacProfile::named(QStringLiteral("apple-silicon"));
    // Two bytes, where the other tests find four in CHTE on this profile. The profile is a copy,
    // so the change stays with this machine.
    profile.chteSize = 2;
    // The changed profile has no name to ask for, so machine, channel and client are put together
    // by hand. The machine is declared before the manager and so is destroyed after it.
    platform::simmac::SimulatedMac mac(profile, scheduler);
    SMCManager smc(std::make_shared<platform::smc::MachineSmcClient>(
        std::make_shared<platform::simmac::InProcessChannel>(mac, scheduler)));
    ASSERT_TRUE(smc.open());
    EXPECT_FALSE(smc.isTahoeFirmware());
}

TEST_F(SMCManagerTest, ReadsAndWritesKeys) {
    InProcessMac machine(scheduler);
    SMCManager smc(machine.makeSmcClient());
    ASSERT_TRUE(smc.open());
    ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 77));
    // The write is checked on the machine, not only by reading back: a mistake that write and read
    // share would cancel itself out in the manager's own answer.
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, 77));
    const auto read = smc.readKey(SMCManager::BCLM);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), 77);
    // The bytes arrive in the order given, with no swap: 1, 0, 0, 0 is held as 01 00 00 00.
    ASSERT_TRUE(smc.writeBytes(SMCManager::CHTE, {1, 0, 0, 0}));
    EXPECT_EQ(machine.key("CHTE"), QByteArray::fromHex("01000000"));
}

TEST_F(SMCManagerTest, FailuresBeforeOpenAndForBadKeys) {
    InProcessMac machine(scheduler);
    SMCManager smc(machine.makeSmcClient());
    // A read before open fails as a closed connection; the manager does not open itself on demand.
    const auto early = smc.readKey(SMCManager::BCLM);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().errorDescription(), QStringLiteral("SMC connection failed: 0xE00002CD"));

    ASSERT_TRUE(smc.open());
    // Empties the log first, so that the check after the loop concerns these two writes alone.
    machine.mac.clearSmcWriteLog();
    // CHTE exists on this machine, so unsupportedKey speaks of the value's length here: no bytes,
    // or 33 of them. The empty write log shows that neither attempt was written.
    for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(33, 0)}) {
        const SMCStatus status = smc.writeBytes(SMCManager::CHTE, bytes);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind(), SMCError::Kind::unsupportedKey);
    }
    EXPECT_TRUE(machine.mac.smcWriteLog().isEmpty());

    // One character short and one too many for a four-character key. The error keeps the name as
    // the caller gave it, neither padded nor cut, so BCLMX still ends in X.
    for (const char* key : {"BCL", "BCLMX"}) {
        const auto read = smc.readKey(QString::fromLatin1(key));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), SMCError::Kind::keyInfoFailed);
        EXPECT_EQ(read.error().key(), QString::fromLatin1(key));
    }
}

TEST_F(SMCManagerTest, OpenFailuresAreTyped) {
    InProcessMac machine(scheduler);
    machine.mac.setSmcServiceMissing(true);
    SMCManager missing(machine.makeSmcClient());
    const SMCStatus noService = missing.open();
    ASSERT_FALSE(noService);
    EXPECT_EQ(noService.error().kind(), SMCError::Kind::serviceNotFound);

    // The service is put back first, which leaves the missing privilege as the one fault the
    // second manager meets.
    machine.mac.setSmcServiceMissing(false);
    machine.mac.setSmcNotPrivileged(true);
    SMCManager refused(machine.makeSmcClient());
    const SMCStatus notRoot = refused.open();
    ASSERT_FALSE(notRoot);
    // Compares the whole error and not just its kind, since the code is what selects the text
    // about not running as root.
    EXPECT_EQ(notRoot.error(), SMCError::connectionFailed(platform::kIOReturnNotPrivileged));
}

TEST_F(SMCManagerTest, ExclusiveAccessOnWriteIsRecognisable) {
    InProcessMac machine(scheduler);
    SMCManager smc(machine.makeSmcClient());
    ASSERT_TRUE(smc.open());
    // Armed after the open, whose probes are SMC calls too and would use up the two failures
    // before the write.
    machine.mac.failNextSmcCallsWithExclusiveAccess(2); // the key-info call and the write
    const SMCStatus status = smc.writeKey(SMCManager::BCLM, 80);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().isExclusiveAccess());
}

TEST_F(SMCManagerTest, AConnectionLostLaterClosesTheManagerAndIsReportedOnce) {
    InProcessMac machine(scheduler);
    SMCManager smc(machine.makeSmcClient());
    std::vector<SMCError> lost;
    smc.setConnectionLostHandler([&lost](const SMCError& error) { lost.push_back(error); });
    ASSERT_TRUE(smc.open());
    // The count shows that the manager held the machine's single connection. The drop itself tells
    // the manager nothing: the write below still gets as far as asking for the key's information.
    ASSERT_EQ(machine.mac.dropSmcConnections(), 1);

    const SMCStatus write = smc.writeKey(SMCManager::BCLM, 70);
    ASSERT_FALSE(write);
    // One loss gives two errors with the same code: the caller gets one that names the key, and
    // the handler gets one about the connection.
    EXPECT_EQ(write.error(), SMCError::keyInfoFailed(SMCManager::BCLM, platform::kIOReturnNoDevice));
    EXPECT_FALSE(smc.isOpen());
    // Closed: later calls fail without asking the machine, and tell nobody again.
    EXPECT_EQ(smc.readKey(SMCManager::BCLM).error(), SMCError::connectionFailed(platform::kIOReturnNotOpen));
    // Two calls have failed by now, but one report was made. The size is asserted because the next
    // line indexes the vector.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], SMCError::connectionFailed(platform::kIOReturnNoDevice));

    // Opened again, the connection works; a failure of one key is no loss.
    ASSERT_TRUE(smc.open());
    ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 70));
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, 70));
    // Unlike the lost connection, a key the firmware lacks leaves the manager open and the handler
    // uncalled.
    EXPECT_FALSE(smc.readKey(QStringLiteral("ZZZZ")));
    EXPECT_TRUE(smc.isOpen());
    EXPECT_EQ(lost.size(), 1u);
}

// The machine's user client, counting the key-information calls that reach it and refusing the
// writes of one key as a firmware that fails them.
class CountingClient final : public platform::smc::UserClient {
public:
    explicit CountingClient(std::shared_ptr<platform::smc::UserClient> inner) : inner_(std::move(inner)) {}
    IOReturn open() override { return inner_->open(); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    IOReturn keyInfo(std::uint32_t key, platform::smc::KeyInfo& info) override {
        // Counted before the call is passed on, so requests that fail count too; the two reads of
        // ZZZZ depend on that.
        ++keyInfoCalls;
        return inner_->keyInfo(key, info);
    }
    IOReturn readBytes(std::uint32_t key, const platform::smc::KeyInfo& info, platform::smc::KeyBytes& bytes) override {
        return inner_->readBytes(key, info, bytes);
    }
    IOReturn writeBytes(std::uint32_t key, const platform::smc::KeyInfo& info,
                        const platform::smc::KeyBytes& bytes) override {
        // A refused write is answered here and does not reach the machine, so the key keeps its
        // old value there, as BCLM stays at 60 in the refused-limit test.
        return key == refusedWrites ? platform::kIOReturnError : inner_->writeBytes(key, info, bytes);
    }
    int keyInfoCalls = 0;
    // Takes a key in its encoded form. It works from the moment it is set, so a test's own
    // preparing writes of that key must come first.
    std::uint32_t refusedWrites = 0;

private:
    std::shared_ptr<platform::smc::UserClient> inner_;
};

TEST_F(SMCManagerTest, AsksEachKeysInformationOncePerConnection) {
    InProcessMac machine(scheduler);
    // The test keeps its own share of the client to read the counter while the manager uses it.
    auto client = std::make_shared<CountingClient>(machine.makeSmcClient());
    SMCManager smc(client);
    ASSERT_TRUE(smc.open());
    // The probes at open are taken as a baseline instead of a fixed number, so a firmware probe
    // added later does not break the counts below.
    const int probes = client->keyInfoCalls;

    // The probed keys are known already; BCLM is asked for once, whatever follows.
    ASSERT_TRUE(smc.writeBytes(SMCManager::CHTE, {1, 0, 0, 0}));
    ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 70));
    ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 71));
    ASSERT_TRUE(smc.readKey(SMCManager::CHLS));
    EXPECT_EQ(smc.readKey(SMCManager::BCLM).value(), 71);
    // CHTE and CHLS cost nothing more after the probes, and two writes and a read of BCLM cost one
    // call together.
    EXPECT_EQ(client->keyInfoCalls, probes + 1);
    EXPECT_EQ(machine.key("CHTE"), QByteArray::fromHex("01000000"));

    // A key the firmware lacks is asked for each time: nothing is remembered of a failure.
    EXPECT_FALSE(smc.readKey(QStringLiteral("ZZZZ")));
    EXPECT_FALSE(smc.readKey(QStringLiteral("ZZZZ")));
    // One call for BCLM and two for ZZZZ make three.
    EXPECT_EQ(client->keyInfoCalls, probes + 3);

    // A new connection asks again.
    smc.close();
    ASSERT_TRUE(smc.open());
    // A new baseline is needed, because opening again has probed again.
    const int reopened = client->keyInfoCalls;
    ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 72));
    EXPECT_EQ(client->keyInfoCalls, reopened + 1);
    EXPECT_EQ(machine.key("BCLM"), QByteArray(1, 72));
}

TEST_F(SMCManagerTest, TheQueueTellsWhatTheLastAccessOfEachKeySawWithNothingQueued) {
    InProcessMac machine(scheduler);
    SMCQueue queue(scheduler, std::make_shared<SMCManager>(machine.makeSmcClient()));
    ASSERT_TRUE(queue.open());
    const SMCQueue::KeyValues held{{SMCManager::BCLM, {80}}, {SMCManager::CHTE, {1, 0, 0, 0}}};
    // A key without a seen value counts as not held, so a caller that asks before writing will
    // write.
    EXPECT_FALSE(queue.holds(held)) << "nothing seen yet";

    // Only puts the work on the scheduler. CHTE is given as the single byte 1 here but as four
    // bytes in the expected values.
    queue.async([](SMCManager& smc) {
        (void)smc.writeKey(SMCManager::BCLM, 80);
        (void)smc.writeBytes(SMCManager::CHTE, {1});
    });
    EXPECT_FALSE(queue.holds(held)) << "queued, not yet written";
    scheduler.runUntilIdle();
    EXPECT_TRUE(queue.holds(held)) << "a value is padded with zeros as a write pads it";
    EXPECT_FALSE(queue.holds({{SMCManager::BCLM, {81}}}));

    // Another value found by a read counts as well; a failed access forgets the key.
    ASSERT_TRUE(machine.mac.setSmcValue(QStringLiteral("BCLM"), QByteArray(1, char(60))));
    EXPECT_TRUE(queue.holds(held)) << "what something else did is not known until a read";
    // The work has run by the time sync returns, so the 60 found by the read has replaced the
    // remembered 80 without a turn of the scheduler.
    queue.sync([](SMCManager& smc) { (void)smc.readKey(SMCManager::BCLM); });
    EXPECT_TRUE(queue.holds({{SMCManager::BCLM, {60}}}));
    machine.mac.setSmcNotPrivileged(true);
    queue.sync([](SMCManager& smc) { (void)smc.writeKey(SMCManager::BCLM, 80); });
    // After a failed write neither the old 60 nor the attempted 80 is claimed, since the key's
    // content is no longer known. CHTE was not touched and keeps its record.
    EXPECT_FALSE(queue.holds({{SMCManager::BCLM, {60}}}));
    EXPECT_FALSE(queue.holds({{SMCManager::BCLM, {80}}}));
    EXPECT_TRUE(queue.holds({{SMCManager::CHTE, {1, 0, 0, 0}}}));

    // A connection lost forgets everything.
    machine.mac.setSmcNotPrivileged(false);
    ASSERT_EQ(machine.mac.dropSmcConnections(), 1);
    // Reading a different key is what discovers the loss, and the record of CHTE goes with it.
    queue.sync([](SMCManager& smc) { (void)smc.readKey(SMCManager::CH0I); });
    EXPECT_FALSE(queue.holds({{SMCManager::CHTE, {1, 0, 0, 0}}}));
}

TEST_F(SMCManagerTest, FactoryResetLeavesEveryFirmwareAtFactoryCharging) {
    for (const char* profile : {"apple-silicon", "apple-silicon-sonoma", "intel"}) {
        InProcessMac machine(scheduler, QString::fromLatin1(profile));
        SMCManager smc(machine.makeSmcClient());
        ASSERT_TRUE(smc.open());
        ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 60));
        // The set-up moves the machine away from factory state by the keys its firmware has: CHTE
        // on the newer one, CH0B with CH0C on the others.
        if (smc.isTahoeFirmware()) {
            ASSERT_TRUE(smc.writeBytes(SMCManager::CHTE, {1, 0, 0, 0}));
        } else {
            ASSERT_TRUE(smc.writeKey(SMCManager::CH0B, 2) && smc.writeKey(SMCManager::CH0C, 2));
        }
        if (smc.isForceDischargeAvailable()) {
            ASSERT_TRUE(smc.writeKey(SMCManager::CH0I, 1));
        }

        // The result is the list of failed writes, so empty means success.
        ASSERT_TRUE(restoreFactoryCharging(smc).empty()) << profile;
        EXPECT_EQ(machine.key("BCLM"), QByteArray(1, 100)) << profile;
        for (const char* key : {"CH0B", "CH0C", "CH0I"}) {
            // The machine gives an empty value for a key its firmware lacks, and such keys are
            // passed over.
            if (!machine.key(key).isEmpty()) {
                EXPECT_EQ(machine.key(key), QByteArray(1, 0)) << profile << " " << key;
            }
        }
        if (!machine.key("CHTE").isEmpty()) {
            EXPECT_EQ(machine.key("CHTE"), QByteArray(4, 0)) << profile;
        }
        // The set-up leaves CHLS alone, yet it has to stand at 100 after the reset like BCLM.
        if (!machine.key("CHLS").isEmpty()) {
            EXPECT_EQ(machine.key("CHLS"), QByteArray(1, 100)) << profile;
        }
    }
}

// A refused limit never leaves the battery unable to charge: the inhibit and the forced discharge are
// lifted whatever the limit answered, and the failure is reported.
TEST_F(SMCManagerTest, FactoryResetAllowsChargingWhenTheLimitIsRefused) {
    // These two profiles cover both ways of inhibiting charging: CHTE on the first, CH0B with CH0C
    // on the second.
    for (const char* profile : {"apple-silicon", "intel"}) {
        InProcessMac machine(scheduler, QString::fromLatin1(profile));
        auto client = std::make_shared<CountingClient>(machine.makeSmcClient());
        SMCManager smc(client);
        ASSERT_TRUE(smc.open());
        ASSERT_TRUE(smc.writeKey(SMCManager::BCLM, 60));
        if (smc.isTahoeFirmware()) {
            ASSERT_TRUE(smc.writeBytes(SMCManager::CHTE, {1, 0, 0, 0}));
        } else {
            ASSERT_TRUE(smc.writeKey(SMCManager::CH0B, 2) && smc.writeKey(SMCManager::CH0C, 2));
        }
        if (smc.isForceDischargeAvailable()) {
            ASSERT_TRUE(smc.writeKey(SMCManager::CH0I, 1));
        }
        // Set after the preparing writes; earlier, the write of 60 above would be refused and end
        // the test.
        client->refusedWrites = platform::smc::encodeKey(SMCManager::BCLM);

        const std::vector<SMCError> failures = restoreFactoryCharging(smc);
        ASSERT_EQ(failures.size(), 1u) << profile;
        EXPECT_EQ(failures.front(), SMCError::writeFailed(SMCManager::BCLM, platform::kIOReturnError)) << profile;
        // The refused limit is still 60, while the keys checked below are back at zero.
        EXPECT_EQ(machine.key("BCLM"), QByteArray(1, 60)) << profile;
        if (!machine.key("CHTE").isEmpty()) {
            EXPECT_EQ(machine.key("CHTE"), QByteArray(4, 0)) << profile;
        }
        for (const char* key : {"CH0B", "CH0C", "CH0I"}) {
            if (!machine.key(key).isEmpty()) {
                EXPECT_EQ(machine.key(key), QByteArray(1, 0)) << profile << " " << key;
            }
        }
    }
}

// Every required write is tried and each refusal reported, in order.
TEST_F(SMCManagerTest, FactoryResetReportsEachRequiredFailure) {
    InProcessMac machine(scheduler, QStringLiteral("intel"));
    SMCManager smc(machine.makeSmcClient());
    ASSERT_TRUE(smc.open());
    // Set after the open, which would otherwise fail itself; from here on the writes are refused.
    machine.mac.setSmcNotPrivileged(true);
    std::vector<QString> keys;
    for (const SMCError& failure : restoreFactoryCharging(smc))
        keys.push_back(failure.key());
    // The order is part of the check: the charging inhibit first, then the forced discharge where
    // there is one, and the limit last.
    std::vector<QString> expected{SMCManager::CH0B, SMCManager::CH0C};
    if (smc.isForceDischargeAvailable())
        expected.push_back(SMCManager::CH0I);
    expected.push_back(SMCManager::BCLM);
    EXPECT_EQ(keys, expected);
}

} // namespace
