/*
 * Starts the simulated machine as a separate process and drives it from two sides: through the
 * command-line tools, run as child processes, and through MachineHardware clients connected to its
 * socket. State changed on one side is then read back on the other. The fixture sets up a private
 * root first, because the socket's path is looked up under it, and starts the machine before a
 * test body runs. Change handlers are counted while waitUntil turns the event loop, so the tests
 * wait for a count instead of expecting it at once.
 */
#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "platform/simmac/MachineHardware.h"
#include "tests/support/TestRoot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;

// The real programs: the machine, its control tool and the stand-in tools, each a process of its
// own, all meeting on the machine's socket under a private root.

namespace {

// Turns the event loop until `done` holds or the time is up, which lets socket traffic and change
// handlers be handled meanwhile. The predicate is asked once more at the end, so a condition met
// in the last turn still counts; it is called repeatedly and should have no side effects.
template <typename Predicate> bool waitUntil(Predicate done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A status of -1 means there is no exit code: the program did not start, did not finish in time or
// crashed.
struct ProgramRun {
    int status = -1;
    QString out;
    QString err;
};

// Members are built in order and destroyed in reverse, so BRX_ROOT is set before the machine
// inherits the environment, and the folder outlives the QProcess.
class SimulatedMacProgram : public testing::Test {
protected:
    void SetUp() override {
        machine_.setProgram(testsupport::buildDir() + "/bin/brx-simmac");
        machine_.setArguments({"--speed", "0"});
        machine_.start();
        ASSERT_TRUE(machine_.waitForStarted(10000));
        // A started process may not be listening yet; the socket's file appearing is the sign that
        // clients can try to connect.
        ASSERT_TRUE(waitUntil([] { return QFileInfo::exists(paths::simulatedMacSocket()); }));
    }

    // One test stops the machine itself, hence the check of the state. Otherwise the machine is
    // asked to end, and is killed if it has not done so after ten seconds, so that it does not
    // outlive its root.
    void TearDown() override {
        if (machine_.state() != QProcess::NotRunning) {
            machine_.terminate();
            if (!machine_.waitForFinished(10000))
                machine_.kill();
            machine_.waitForFinished(10000);
        }
    }

    // Blocks until the program ends, for ten seconds at the longest. On a timeout the child is
    // killed and the untouched result goes back, with status -1 and no output. A crash also gives
    // -1 but keeps what was printed, so a test comparing with 0, 1 or 2 cannot take it for a
    // normal end.
    static ProgramRun run(const QString& program, const QStringList& args) {
        QProcess process;
        process.start(program, args);
        ProgramRun result;
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
            return result;
        }
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }
    static ProgramRun simctl(const QStringList& args) { return run(testsupport::buildDir() + "/bin/brx-simctl", args); }
    static ProgramRun standin(const QString& tool, const QStringList& args) {
        return run(QStringLiteral(BRX_STANDIN_BIN_DIR "/") + tool, args);
    }

    // Has to stay above machine_: swapping the two would remove the folder while the process
    // object still exists.
    testsupport::TestRoot root_;
    QProcess machine_;
};

} // namespace

// Separate runs share nothing but the machine, so a value written by one process and read by the
// next must have been kept there: 85 for the limit, 90 and then 95 for the preference.
TEST_F(SimulatedMacProgram, StandInToolsTalkToTheMachine) {
    ASSERT_EQ(standin("pmset", {"-a", "chargelimit", "85"}).status, 0);
    const ProgramRun battlimit = standin("pmset", {"-g", "battlimit"});
    ASSERT_EQ(battlimit.status, 0);
    EXPECT_EQ(QRegularExpression(R"(chargeSocLimitSoc\s+(\d+))").match(battlimit.out).captured(1), "85");

    const ProgramRun wrong = standin("pmset", {"-g", "nonsense"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(wrong.err.contains("Usage"));

    // The preference's domain and its key, as two arguments; write and read put the same pair
    // after their verb.
    const QStringList pref{"com.apple.batteryui.charging.mac", "com.apple.batteryui.charging.mac.prior.limit"};
    ASSERT_EQ(standin("defaults", QStringList{"write"} + pref + QStringList{"-int", "90"}).status, 0);
    const ProgramRun read = standin("defaults", QStringList{"read"} + pref);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out.trimmed(), "90");

    // As the service runs it: for the console user, through sudo.
    ASSERT_EQ(
        standin("sudo", QStringList{"-u", "alex", "/usr/bin/defaults", "write"} + pref + QStringList{"-int", "95"})
            .status,
        0);
    // The read passes -n and -H as well, so both forms of the sudo command line have to be
    // understood. It expects 95, the value just written for alex, and not the earlier 90.
    const ProgramRun asAlex =
        standin("sudo", QStringList{"-n", "-H", "-u", "alex", "/usr/bin/defaults", "read"} + pref);
    EXPECT_EQ(asAlex.status, 0);
    EXPECT_EQ(asAlex.out.trimmed(), "95");
    const ProgramRun other = standin("sudo", {"-u", "alex", "/bin/sh", "-c", "true"});
    EXPECT_EQ(other.status, 1) << "runs nothing but the stand-ins";
    EXPECT_TRUE(other.err.contains("command not found"));
}

// Two clients with a channel each, plus the control tool, work on one machine. Handlers are set on
// the second client alone; the first one sees the changes by asking.
TEST_F(SimulatedMacProgram, ClientsShareOneMachineAndHearItsChanges) {
    auto first = MachineHardware::over(std::make_shared<SocketChannel>(paths::simulatedMacSocket()));
    auto secondChannel = std::make_shared<SocketChannel>(paths::simulatedMacSocket());
    auto second = MachineHardware::over(secondChannel);
    int changes = 0;
    ASSERT_TRUE(second.powerSources->setChangeHandler([&] { ++changes; }));
    int consoleChanges = 0;
    ASSERT_TRUE(second.consoleUser->setChangeHandler([&] { ++consoleChanges; }));
    // The console handler runs once although nobody has changed the user yet. Waiting for that
    // call fixes the starting count at 1, so the real change below has to bring it to 2.
    ASSERT_TRUE(waitUntil([&] { return secondChannel->isReceivingEvents() && consoleChanges == 1; }))
        << "told once the stream runs: what happened before is unknown to it";

    ASSERT_EQ(simctl({"charge", "42"}).status, 0);
    ASSERT_EQ(simctl({"unplug"}).status, 0);
    // Two commands were sent, but how many notifications they cause is left open, so one is enough
    // here.
    EXPECT_TRUE(waitUntil([&] { return changes >= 1; }));
    ASSERT_EQ(simctl({"console-user", "sam"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return consoleChanges == 2; }));
    EXPECT_EQ(first.consoleUser->consoleUser(), std::optional<QString>("sam"));

    const auto seenByFirst = first.powerSources->copyDescriptions();
    const auto seenBySecond = second.powerSources->copyDescriptions();
    ASSERT_TRUE(seenByFirst && seenBySecond);
    EXPECT_EQ(*seenByFirst, *seenBySecond);
    // The two commands show up in one description: 42 comes from "charge" and "Battery Power" from
    // "unplug".
    EXPECT_EQ(seenByFirst->value(0)["Current Capacity"].toInt(), 42);
    EXPECT_EQ(seenByFirst->value(0)["Power Source State"].toString(), "Battery Power");

    // An SMC write by one client is what the control tool reads back.
    ASSERT_EQ(first.smc->open(), kIOReturnSuccess);
    smc::KeyInfo info;
    ASSERT_EQ(first.smc->keyInfo(smc::encodeKey("CHLS"), info), kIOReturnSuccess);
    // The remaining bytes stay zero. The value 80 is 0x50, and the control tool prints bytes in
    // hexadecimal, hence the "50" expected below.
    smc::KeyBytes bytes{};
    bytes[0] = 80;
    ASSERT_EQ(first.smc->writeBytes(smc::encodeKey("CHLS"), info, bytes), kIOReturnSuccess);
    const ProgramRun read = simctl({"smc", "read", "CHLS"});
    EXPECT_EQ(QJsonDocument::fromJson(read.out.toUtf8())["bytes"].toString(), "50");
}

TEST_F(SimulatedMacProgram, ControlToolPrintsStateInjectsFaultsAndStopsTheMachine) {
    const ProgramRun state = simctl({"state"});
    ASSERT_EQ(state.status, 0);
    const QJsonObject json = QJsonDocument::fromJson(state.out.toUtf8()).object();
    EXPECT_EQ(json["profile"].toObject()["name"].toString(), "apple-silicon");
    EXPECT_TRUE(json["battery"].toObject().contains("chargePercent"));

    // The fault is armed with a count of 2. The open that follows succeeds without using it up:
    // the next two key lookups are refused with exclusive access, and the third one works.
    ASSERT_EQ(simctl({"fault", "exclusive", "2"}).status, 0);
    auto hardware = MachineHardware::over(std::make_shared<SocketChannel>(paths::simulatedMacSocket()));
    ASSERT_EQ(hardware.smc->open(), kIOReturnSuccess);
    smc::KeyInfo info;
    EXPECT_EQ(hardware.smc->keyInfo(smc::encodeKey("BCLM"), info), kIOReturnExclusiveAccess);
    EXPECT_EQ(hardware.smc->keyInfo(smc::encodeKey("BCLM"), info), kIOReturnExclusiveAccess);
    EXPECT_EQ(hardware.smc->keyInfo(smc::encodeKey("BCLM"), info), kIOReturnSuccess);

    // The exit status tells two failures apart: 1 for a command the machine refused, as a charge
    // of 150 percent, and 2 for a command the tool does not know.
    EXPECT_EQ(simctl({"charge", "150"}).status, 1) << "refused by the machine";
    EXPECT_EQ(simctl({"frobnicate"}).status, 2);
    EXPECT_EQ(simctl({"thermal", "serious"}).status, 0);
    // The word "serious" arrives at the client as the number 2.
    EXPECT_EQ(hardware.thermalState->currentState(), 2);

    // The machine has to end by itself with status 0 and take its socket file with it. A client
    // made before the stop then finds no SMC service, and TearDown has nothing left to end.
    ASSERT_EQ(simctl({"stop"}).status, 0);
    ASSERT_TRUE(machine_.waitForFinished(10000));
    EXPECT_EQ(machine_.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(paths::simulatedMacSocket()));
    EXPECT_EQ(hardware.smc->open(), kIOReturnNotFound) << "no machine: no SMC service";
}

// The channel, the hardware objects and their handlers live through the restart; nothing is
// registered again after it.
TEST_F(SimulatedMacProgram, ClientsCarryOnWhenTheMachineRestarts) {
    auto channel = std::make_shared<SocketChannel>(paths::simulatedMacSocket(), std::chrono::seconds(2));
    auto hardware = MachineHardware::over(channel);
    int changes = 0;
    ASSERT_TRUE(hardware.powerSources->setChangeHandler([&] { ++changes; }));
    int consoleChecks = 0;
    ASSERT_TRUE(hardware.consoleUser->setChangeHandler([&] { ++consoleChecks; }));
    ASSERT_TRUE(waitUntil([&] { return channel->isReceivingEvents() && consoleChecks == 1; }));

    machine_.terminate();
    ASSERT_TRUE(machine_.waitForFinished(10000));
    EXPECT_FALSE(hardware.powerSources->copyDescriptions()) << "no machine, no power-source information";
    // The loss has to be noticed before the machine starts again, or the later wait for
    // isReceivingEvents could be met by the old stream.
    EXPECT_TRUE(waitUntil([&] { return !channel->isReceivingEvents(); }));

    machine_.start();
    ASSERT_TRUE(machine_.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([] { return QFileInfo::exists(paths::simulatedMacSocket()); }));
    EXPECT_TRUE(hardware.powerSources->copyDescriptions()) << "the next request reconnects";
    ASSERT_TRUE(waitUntil([&] { return channel->isReceivingEvents(); })) << "the event stream comes back by itself";
    // The count goes from 1 to 2 without a console change in this test: the handler runs again
    // when the stream resumes, since a change during the gap would have gone unheard.
    EXPECT_TRUE(waitUntil([&] { return consoleChecks == 2; })) << "a console user changed meanwhile is looked up";
    ASSERT_EQ(simctl({"unplug"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return changes >= 1; }));
}
