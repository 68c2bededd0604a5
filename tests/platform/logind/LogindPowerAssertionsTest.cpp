/*
 * Checks LogindPowerAssertions, which holds power assertions as logind inhibitor locks, against a
 * mock logind. A test creates or releases an assertion and then asks the mock which locks exist,
 * so the result is judged from logind's side and not just by the returned status. Log lines are
 * collected through a callback, because the tests also fix when the layer writes: nothing while it
 * works, and one line for two failed attempts without logind.
 */
#include "platform/logind/LogindPowerAssertions.h"
#include "tests/platform/logind/MockLogind.h"

namespace {

using platform::logind::LogindPowerAssertions;
namespace power = platform::power;

// Written the way MockLogind::inhibitors() joins its fields, what/who/mode, and matched as a whole
// string.
const QString kIdleLock = QStringLiteral("idle/Brenmoralix/block");
constexpr int kReleaseBoundMs = 30000;

class LogindPowerAssertionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!logind.busRunning())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(logind.logindRunning()) << "python3-dbusmock's logind did not start";
        assertions = std::make_unique<LogindPowerAssertions>(logind.connect(connectionName),
                                                             [this](const QString& line) { log << line; });
    }
    void TearDown() override {
        // The layer goes first, since it lets go of its locks on the way out; then the name is
        // freed, so the next test's connect() opens a link to its own bus.
        assertions.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }
    int idleLocks() const { return int(logind.inhibitors().count(kIdleLock)); }

    MockLogind logind;
    const QString connectionName = QStringLiteral("logind-assertions-test");
    std::unique_ptr<LogindPowerAssertions> assertions;
    // Members are destroyed in reverse order, so this goes before `assertions`; the callback
    // writing here relies on TearDown() having reset that first.
    QStringList log;
};

// Keeping the machine from idle sleep is a blocking "idle" inhibitor for as long as it is held;
// each assertion has its own.
TEST_F(LogindPowerAssertionsTest, AnIdleSleepAssertionIsABlockingIdleInhibitorUntilReleased) {
    power::AssertionId first = 0;
    power::AssertionId second = 0;
    ASSERT_EQ(assertions->create(power::kAssertionPreventUserIdleSystemSleep, QStringLiteral("Calibration"), first,
                                 power::kAssertionLevelOn),
              platform::kIOReturnSuccess);
    ASSERT_EQ(assertions->create(power::kAssertionPreventUserIdleSystemSleep, QStringLiteral("Calibration"), second,
                                 power::kAssertionLevelOn),
              platform::kIOReturnSuccess);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    // Counted without waiting, as the lock exists by the time create() returns success. Letting go
    // shows up in logind later, so the checks after release() poll.
    EXPECT_EQ(idleLocks(), 2) << logind.inhibitors().join(u' ').toStdString();

    EXPECT_EQ(assertions->release(first), platform::kIOReturnSuccess);
    EXPECT_TRUE(harness::waitFor([&] { return idleLocks() == 1; }, kReleaseBoundMs))
        << logind.inhibitors().join(u' ').toStdString();
    EXPECT_EQ(assertions->release(first), platform::kIOReturnNotFound);
    // What is still held goes with the layer.
    assertions.reset();
    EXPECT_TRUE(harness::waitFor([&] { return idleLocks() == 0; }, kReleaseBoundMs))
        << logind.inhibitors().join(u' ').toStdString();
    EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
}

struct AssertionRefusal {
    QString type;
    QString name;
    int level;
    platform::IOReturn status;
};

// What logind cannot hold, and requests no machine takes, are refused without an inhibitor.
TEST_F(LogindPowerAssertionsTest, WhatLogindCannotHoldIsRefused) {
    // Two kinds of refusal: a type that is known but has no logind lock gives Unsupported, while
    // an unknown type, an empty name or the level 7 gives BadArgument.
    const AssertionRefusal refusals[] = {
        {power::kAssertionDisableInflow, QStringLiteral("Discharge"), power::kAssertionLevelOn,
         platform::kIOReturnUnsupported},
        {QStringLiteral("NoSuchAssertion"), QStringLiteral("Test"), power::kAssertionLevelOn,
         platform::kIOReturnBadArgument},
        {power::kAssertionPreventUserIdleSystemSleep, QString(), power::kAssertionLevelOn,
         platform::kIOReturnBadArgument},
        {power::kAssertionPreventUserIdleSystemSleep, QStringLiteral("Test"), 7, platform::kIOReturnBadArgument},
    };
    for (const AssertionRefusal& refusal : refusals) {
        // Set to 99 so that the check for 0 shows create() clearing the id on refusal, not an
        // untouched start value.
        power::AssertionId id = 99;
        EXPECT_EQ(assertions->create(refusal.type, refusal.name, id, refusal.level), refusal.status)
            << refusal.type.toStdString();
        EXPECT_EQ(id, 0u);
    }
    // Matches the holder's name anywhere in the entry, so a lock of another type or mode would be
    // caught as well.
    EXPECT_TRUE(logind.inhibitors().filter(QStringLiteral("Brenmoralix")).isEmpty())
        << logind.inhibitors().join(u' ').toStdString();
}

// Without logind nothing is held, and the log says so once, not at every try.
TEST(LogindPowerAssertionsAbsentTest, WithoutLogindNothingIsHeldAndTheLogSaysSoOnce) {
    MockLogind bus(false);
    if (!bus.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    const QString name = QStringLiteral("logind-assertions-absent-test");
    QStringList log;
    {
        LogindPowerAssertions assertions(bus.connect(name), [&](const QString& line) { log << line; });
        for (int attempt = 0; attempt < 2; ++attempt) {
            power::AssertionId id = 0;
            EXPECT_EQ(assertions.create(power::kAssertionPreventUserIdleSystemSleep, QStringLiteral("Calibration"), id,
                                        power::kAssertionLevelOn),
                      platform::kIOReturnNoDevice);
            EXPECT_EQ(id, 0u);
        }
    }
    QDBusConnection::disconnectFromBus(name);
    // Asserted, not just expected, because log[0] below needs an entry.
    ASSERT_EQ(log.size(), 1) << log.join(u'\n').toStdString();
    EXPECT_TRUE(
        log[0].startsWith(QStringLiteral("⚠️ [POWER] Power assertions are not held: logind gave no inhibitor")))
        << log[0].toStdString();
}

} // namespace
