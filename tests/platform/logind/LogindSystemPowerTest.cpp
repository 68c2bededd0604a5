/*
 * Checks how LogindSystemPower turns logind's sleep signal into power messages and uses a delay
 * lock to make logind wait. Registering takes the lock; a sleep announcement brings a message
 * whose argument is handed back to allowPowerChange(), which lets the lock go; the wake takes a
 * fresh one. The fixture records messages and log lines, and the tests poll the mock's list of
 * locks, since signals and lock changes arrive with a delay.
 */
#include "platform/logind/LogindSystemPower.h"
#include "tests/platform/logind/MockLogind.h"

#include <QUuid>

#include <utility>
#include <vector>

namespace {

using platform::logind::LogindSystemPower;
namespace power = platform::power;

const QString kOwnInhibitor = QStringLiteral("sleep/Brenmoralix/delay");
constexpr int kBoundMs = 30000;

class LogindSystemPowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!logind.busRunning())
            GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(logind.logindRunning()) << "python3-dbusmock's logind did not start";
    }
    void TearDown() override {
        systemPower.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // Left to the tests rather than SetUp(), so that a test decides when the object is made and
    // dropped.
    std::shared_ptr<LogindSystemPower> makeSystemPower() {
        return std::make_shared<LogindSystemPower>(logind.connect(connectionName),
                                                   [this](const QString& line) { log << line; });
    }
    bool registerHandler() {
        // Messages are kept in order of arrival with their arguments, because the argument of a
        // sleep message is needed for the answer.
        return systemPower->registerForSystemPower(
            [this](std::uint32_t message, std::int64_t argument) { messages.emplace_back(message, argument); });
    }
    bool holdsOwnInhibitor() const { return logind.inhibitors().contains(kOwnInhibitor); }
    // The argument of the first `message` received, once it came.
    std::optional<std::int64_t> waitForMessage(std::uint32_t message) {
        std::optional<std::int64_t> found;
        harness::waitFor(
            [&] {
                for (const auto& [type, argument] : messages)
                    if (type == message)
                        found = argument;
                return found.has_value();
            },
            kBoundMs);
        // Empty when the bound passed without the message.
        return found;
    }

    MockLogind logind;
    // A fresh name per test keeps Qt from handing back a connection opened earlier under the same
    // name.
    const QString connectionName = QStringLiteral("logind-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::shared_ptr<LogindSystemPower> systemPower;
    std::vector<std::pair<std::uint32_t, std::int64_t>> messages;
    QStringList log;
};

TEST_F(LogindSystemPowerTest, HoldsADelayInhibitorUntilSleepIsAnsweredAndTakesANewOneOnWake) {
    systemPower = makeSystemPower();
    ASSERT_TRUE(registerHandler()) << log.join(u'\n').toStdString();
    ASSERT_TRUE(harness::waitFor([&] { return holdsOwnInhibitor(); }, kBoundMs))
        << logind.inhibitors().join(u' ').toStdString();

    // Sleep: announced as "will sleep", and logind still waits for the answer.
    ASSERT_TRUE(logind.prepareForSleep(true));
    const std::optional<std::int64_t> sleep = waitForMessage(power::kMessageSystemWillSleep);
    ASSERT_TRUE(sleep);
    // Had the lock gone already, logind could sleep before the handler had answered.
    EXPECT_TRUE(holdsOwnInhibitor());
    // The answer lets go of it, and logind may sleep.
    systemPower->allowPowerChange(*sleep);
    ASSERT_TRUE(harness::waitFor([&] { return !holdsOwnInhibitor(); }, kBoundMs));

    // Wake: announced as the simulated Mac does, and the next sleep will wait again.
    ASSERT_TRUE(logind.prepareForSleep(false));
    // Both wake messages have to come; their order is not checked.
    ASSERT_TRUE(waitForMessage(power::kMessageSystemHasPoweredOn));
    ASSERT_TRUE(waitForMessage(power::kMessageSystemWillPowerOn));
    ASSERT_TRUE(harness::waitFor([&] { return holdsOwnInhibitor(); }, kBoundMs));
    // A late answer to the sleep before does not let go of the new one.
    systemPower->allowPowerChange(*sleep);
    // Exactly one: none would mean the old answer released the new lock, two that the answered
    // sleep's lock was still there.
    EXPECT_EQ(logind.inhibitors().count(kOwnInhibitor), 1);
    EXPECT_TRUE(log.isEmpty()) << log.join(u'\n').toStdString();
}

TEST_F(LogindSystemPowerTest, ASleepLeftUnansweredIsLetGoAtWake) {
    systemPower = makeSystemPower();
    ASSERT_TRUE(registerHandler());
    ASSERT_TRUE(harness::waitFor([&] { return holdsOwnInhibitor(); }, kBoundMs));
    ASSERT_TRUE(logind.prepareForSleep(true));
    ASSERT_TRUE(waitForMessage(power::kMessageSystemWillSleep));
    // logind slept at its bound without the answer; at wake that inhibitor is let go with the sleep,
    // so once the next sleep is answered none is left.
    ASSERT_TRUE(logind.prepareForSleep(false));
    ASSERT_TRUE(waitForMessage(power::kMessageSystemHasPoweredOn));
    ASSERT_TRUE(harness::waitFor([&] { return holdsOwnInhibitor(); }, kBoundMs));
    // Otherwise the first sleep's message would satisfy the next wait at once, and its old
    // argument would be answered.
    messages.clear();
    ASSERT_TRUE(logind.prepareForSleep(true));
    const std::optional<std::int64_t> next = waitForMessage(power::kMessageSystemWillSleep);
    ASSERT_TRUE(next);
    systemPower->allowPowerChange(*next);
    // holdsOwnInhibitor() is true for one lock or several, so a lock left over from the unanswered
    // sleep would keep it true until the bound and fail here.
    EXPECT_TRUE(harness::waitFor([&] { return !holdsOwnInhibitor(); }, kBoundMs))
        << logind.inhibitors().join(u' ').toStdString();
}

TEST_F(LogindSystemPowerTest, DroppingTheRegistrationLetsGoOfItsInhibitor) {
    systemPower = makeSystemPower();
    ASSERT_TRUE(registerHandler());
    ASSERT_TRUE(harness::waitFor([&] { return holdsOwnInhibitor(); }, kBoundMs));
    // No sleep is under way and nothing was answered: the lock goes with the object alone.
    systemPower.reset();
    EXPECT_TRUE(harness::waitFor([&] { return !holdsOwnInhibitor(); }, kBoundMs));
}

TEST(LogindAbsentTest, WithoutLogindRegistrationFailsAndTheLogSaysWhy) {
    MockLogind bus(false);
    if (!bus.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    const QString name = QStringLiteral("logind-absent-test");
    QStringList log;
    {
        LogindSystemPower systemPower(bus.connect(name), [&](const QString& line) { log << line; });
        EXPECT_FALSE(systemPower.registerForSystemPower([](std::uint32_t, std::int64_t) {}));
        // An answer with nothing to answer is harmless.
        systemPower.allowPowerChange(1);
    }
    QDBusConnection::disconnectFromBus(name);
    // Asserted because log[0] is read next; the needless answer above must not have added a line.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].contains(QStringLiteral("No sleep notices: logind is not on the system bus")))
        << log[0].toStdString();
}

} // namespace
