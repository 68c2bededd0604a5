/*
 * Runs a simulated Mac inside the test process and checks what its power layers answer about the
 * battery, assertions, sleep, notifications, the console user and pmset's text. A test changes
 * mac_ directly and then reads the effect through the interfaces in hw_, so the whole path between
 * them is exercised. Change events wait on the manual clock_ and reach their handlers when
 * runUntilIdle() is called, which is why the counts are checked after it. Further tests put the
 * same questions to a machine that cannot be reached, to one without a battery, and to two
 * profiles sharing a clock.
 */
#include "platform/clock/ManualScheduler.h"
#include "platform/machine/SocketChannel.h"
#include "platform/pmset/MachinePmsetReadings.h"
#include "platform/power/MachinePower.h"
#include "platform/simmac/MachineHardware.h"
#include "platform/simmac/StandinTools.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;
using namespace platform::power;

namespace {

// Holds one simulated machine and the layers that talk to it. A derived fixture picks another
// machine by passing its profile to the constructor.
class PowerLayersTest : public testing::Test {
protected:
    explicit PowerLayersTest(SimulatedMacProfile profile = SimulatedMacProfile::defaultProfile())
        : mac_(std::move(profile), clock_), hw_(MachineHardware::inProcess(mac_, clock_)) {}

    // The order of these three members matters: mac_ is built on clock_, and hw_ on both. C++
    // initialises members in declaration order and destroys them in reverse, so moving clock_ down
    // would hand mac_ an object that is not yet constructed.
    ManualScheduler clock_;
    SimulatedMac mac_;
    MachineHardware hw_;
};

} // namespace

TEST_F(PowerLayersTest, DescribesTheInternalBatteryWithTheKeysReadersUse) {
    mac_.setChargePercent(83.0);
    const auto sources = hw_.powerSources->copyDescriptions();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1);
    // Being const, the map answers a missing key with an empty value and inserts nothing, so
    // contains() further down still shows what the layer sent.
    const QVariantMap battery = sources->first();
    EXPECT_EQ(battery["Type"].toString(), "InternalBattery");
    EXPECT_EQ(battery["Power Source State"].toString(), "AC Power");
    EXPECT_TRUE(battery["Is Charging"].toBool());
    EXPECT_EQ(battery["Current Capacity"].toInt(), 83);
    EXPECT_EQ(battery["Max Capacity"].toInt(), 100);
    EXPECT_GT(battery["Time to Full Charge"].toInt(), 0);
    EXPECT_EQ(battery["Time to Empty"].toInt(), 0);
    // The health key is left out until the machine has a condition to report, so a reader must
    // test for its presence. Once the condition is set below, it appears with the same text.
    EXPECT_FALSE(battery.contains("BatteryHealthCondition"));

    mac_.setAdapterAttached(false);
    mac_.setBatteryHealthCondition("Check Battery");
    // Descriptions are copies taken at the time of the call: the earlier map keeps its AC values,
    // so the change needs a fresh copyDescriptions().
    const QVariantMap unplugged = hw_.powerSources->copyDescriptions()->first();
    EXPECT_EQ(unplugged["Power Source State"].toString(), "Battery Power");
    EXPECT_FALSE(unplugged["Is Charging"].toBool());
    EXPECT_GT(unplugged["Time to Empty"].toInt(), 0);
    EXPECT_EQ(unplugged["BatteryHealthCondition"].toString(), "Check Battery");
}

TEST_F(PowerLayersTest, RegistryCarriesTheSmartBatteryPropertiesAndLosesTheAdapterWhenUnplugged) {
    mac_.setCalibrationStatus(3);
    const auto properties = hw_.batteryRegistry->copyProperties(kSmartBatteryClass);
    ASSERT_TRUE(properties);
    // The value of a missing key is an invalid QVariant, which cannot convert to int, so this one
    // check covers both absence and a wrong type.
    for (const char* key : {"CurrentCapacity", "MaxCapacity", "Amperage", "Voltage", "CycleCount", "DesignCapacity",
                            "AppleRawMaxCapacity", "NominalChargeCapacity", "Temperature", "CalibrationStatus"})
        EXPECT_TRUE(properties->value(key).canConvert<int>()) << key;
    EXPECT_EQ(properties->value("CalibrationStatus").toInt(), 3);
    EXPECT_GT(properties->value("Amperage").toInt(), 0) << "charging: positive";
    EXPECT_EQ(properties->value("AdapterDetails").toMap()["Watts"].toInt(), 96);

    mac_.setAdapterAttached(false);
    // Asked by the other class name this time: the battery's properties are found under
    // kPowerSourceClass as well as kSmartBatteryClass.
    const auto unplugged = hw_.batteryRegistry->copyProperties(kPowerSourceClass);
    ASSERT_TRUE(unplugged);
    EXPECT_FALSE(unplugged->contains("AdapterDetails"));
    EXPECT_LT(unplugged->value("Amperage").toInt(), 0) << "discharging: negative";
    // A class with no battery behind it gives an unset optional, not an empty map.
    EXPECT_FALSE(hw_.batteryRegistry->copyProperties("AppleSMC"));
}

TEST_F(PowerLayersTest, ChangeNotificationsArriveOnTheMainQueue) {
    int changes = 0;
    ASSERT_TRUE(hw_.powerSources->setChangeHandler([&] { ++changes; }));
    // Unplugging queues the notification but does not call the handler. Code that changes the
    // machine therefore cannot be re-entered by its own change before the queue runs.
    mac_.setAdapterAttached(false);
    EXPECT_EQ(changes, 0) << "not before the main queue runs";
    clock_.runUntilIdle();
    EXPECT_EQ(changes, 1);
    // Installing an empty handler is how a client unsubscribes, and it counts as a success like
    // any other installation.
    ASSERT_TRUE(hw_.powerSources->setChangeHandler({}));
    mac_.setAdapterAttached(true);
    clock_.runUntilIdle();
    EXPECT_EQ(changes, 1) << "an empty handler stops the notifications";
}

TEST_F(PowerLayersTest, AssertionsAreHeldByThisClientAndListedUnderItsName) {
    // Zero means no assertion here: create() must replace it with a real id when it succeeds.
    AssertionId id = 0;
    ASSERT_EQ(hw_.powerAssertions->create(kAssertionDisableInflow, "BrenmoralixDischarge", id), kIOReturnSuccess);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(mac_.assertions().size(), 1);
    // The layers run in-process, so the client the machine records is this test's own process.
    EXPECT_EQ(mac_.assertions()[0].pid, QCoreApplication::applicationPid());
    // The assertion does more than sit in the list: while it is held, the battery state shows the
    // inflow as disabled.
    EXPECT_TRUE(mac_.stateJson()["battery"].toObject()["inflowDisabled"].toBool());
    EXPECT_EQ(hw_.powerAssertions->release(id), kIOReturnSuccess);
    // A release uses the id up, so a second one finds nothing.
    EXPECT_EQ(hw_.powerAssertions->release(id), kIOReturnNotFound);
    AssertionId bad = 0;
    EXPECT_EQ(hw_.powerAssertions->create("Nonsense", "x", bad), kIOReturnBadArgument);

    // Another client's assertion is not ours to release.
    auto other = MachineHardware::inProcess(mac_, clock_);
    // This client shares the process id with hw_ but was made by a separate inProcess() call.
    // Ownership therefore goes by client and not by pid, otherwise the release through hw_ below
    // would succeed.
    AssertionId theirs = 0;
    ASSERT_EQ(other.powerAssertions->create(kAssertionPreventUserIdleSystemSleep, "BrenmoralixCalibration", theirs),
              kIOReturnSuccess);
    EXPECT_EQ(hw_.powerAssertions->release(theirs), kIOReturnNotFound);
}

TEST_F(PowerLayersTest, SleepWaitsForTheAcknowledgementAndWakeIsAnnounced) {
    std::vector<std::uint32_t> messages;
    // The handler must answer the will-sleep message with the argument it came with; that
    // acknowledgement is what lets the machine go to sleep. The two wake messages are recorded and
    // need no reply.
    ASSERT_TRUE(hw_.systemPower->registerForSystemPower([&](std::uint32_t message, std::int64_t argument) {
        messages.push_back(message);
        if (message == kMessageSystemWillSleep)
            hw_.systemPower->allowPowerChange(argument);
    }));
    ASSERT_TRUE(mac_.requestSleep());
    // The request is accepted at once, yet the machine stays awake until the queue has run and the
    // client has acknowledged.
    EXPECT_FALSE(mac_.isAsleep());
    clock_.runUntilIdle();
    EXPECT_TRUE(mac_.isAsleep());
    ASSERT_TRUE(mac_.wake());
    clock_.runUntilIdle();
    // The order counts as well as the content: will-sleep first, then the two steps of waking,
    // power-on before powered-on.
    EXPECT_EQ(messages, (std::vector<std::uint32_t>{kMessageSystemWillSleep, kMessageSystemWillPowerOn,
                                                    kMessageSystemHasPoweredOn}));
}

TEST_F(PowerLayersTest, PrefsChangedNotificationFollowsTheNativeLimit) {
    int seen = 0;
    int unrelated = 0;
    const int token = hw_.distributedNotifications->addObserver(kPowerManagementPrefsChanged, [&] { ++seen; });
    // A second observer under another name shows that delivery is by name: it must stay at zero
    // while the first one counts.
    hw_.distributedNotifications->addObserver("com.example.other", [&] { ++unrelated; });
    ASSERT_TRUE(mac_.setNativeLimit(85));
    clock_.runUntilIdle();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(unrelated, 0);
    hw_.distributedNotifications->removeObserver(token);
    // The limit changes once more, from 85 to 90, so there is something to announce; the count
    // stays at 1 because the observer was removed by its token.
    mac_.setNativeLimit(90);
    clock_.runUntilIdle();
    EXPECT_EQ(seen, 1);
}

TEST_F(PowerLayersTest, ConsoleUserIsNoneWhenNobodyIsLoggedIn) {
    EXPECT_EQ(hw_.consoleUser->consoleUser(), std::optional<QString>("alex"));
    // An empty argument logs the user out. The answer is then an unset optional, not an empty
    // name.
    mac_.setConsoleUser({});
    EXPECT_FALSE(hw_.consoleUser->consoleUser());
}

TEST_F(PowerLayersTest, ConsoleUserChangesAreAnnounced) {
    int changes = 0;
    ASSERT_TRUE(hw_.consoleUser->setChangeHandler([&] { ++changes; }));
    mac_.setConsoleUser(QStringLiteral("alex")); // the user already there: no change
    clock_.runUntilIdle();
    EXPECT_EQ(changes, 0);
    // Two changes are made before the queue runs, and both are counted: logging out and the next
    // login are not merged into one notification, so the total is 2.
    mac_.setConsoleUser({});
    mac_.setConsoleUser(QStringLiteral("sam"));
    clock_.runUntilIdle();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(hw_.consoleUser->consoleUser(), std::optional<QString>("sam"));

    ASSERT_TRUE(hw_.consoleUser->setChangeHandler({}));
    mac_.setConsoleUser(QStringLiteral("alex"));
    clock_.runUntilIdle();
    EXPECT_EQ(changes, 2);
}

TEST_F(PowerLayersTest, ConsoleAccountTakesTheHomeFromTheUserDatabase) {
    EXPECT_FALSE(hw_.consoleUser->consoleAccount()) << "the machine's database has no home for anyone yet";
    // The home is the users folder with the account name appended, here /srv/simmac/Users and
    // alex. Without a folder the account is unset although a console user exists.
    mac_.setUsersFolder(QStringLiteral("/srv/simmac/Users"));
    const auto account = hw_.consoleUser->consoleAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, QStringLiteral("alex"));
    EXPECT_EQ(account->home, QStringLiteral("/srv/simmac/Users/alex"));
    mac_.setConsoleUser({});
    EXPECT_FALSE(hw_.consoleUser->consoleAccount());
}

TEST_F(PowerLayersTest, ABatteryReadoutIsWhatBothLayersSayInOneAnswer) {
    MachineBatteryReadouts readouts(hw_.channel);
    // Both power states are tried because the adapter changes both halves: the source state in the
    // descriptions, and AdapterDetails in the registry properties. Nothing moves the clock between
    // the reads, so the combined answer can be compared for equality with the separate ones.
    for (const bool plugged : {true, false}) {
        mac_.setAdapterAttached(plugged);
        const BatteryReadout readout = readouts.copyReadout();
        EXPECT_EQ(readout.descriptions, hw_.powerSources->copyDescriptions());
        EXPECT_EQ(readout.registryProperties, hw_.batteryRegistry->copyProperties(kPowerSourceClass));
        EXPECT_TRUE(readout.registryProperties);
    }
}

// What pmset would print, asked of the machine without running it.
TEST_F(PowerLayersTest, PmsetReadingsAreTheToolsTextWithoutTheTool) {
    pmset::MachinePmsetReadings readings(hw_.channel);
    // The expected text comes from runPmset() on the same machine, so the two paths are held to
    // the same output, spaces included.
    EXPECT_EQ(readings.customSettings(), runPmset(mac_, {"-g", "custom"}).standardOutput);
    EXPECT_TRUE(readings.customSettings()->contains(QStringLiteral("optimizebatterycharging")));
    mac_.setNativeLimit(85);
    EXPECT_EQ(readings.chargeLimitSettings(), runPmset(mac_, {"-g", "battlimit"}).standardOutput);
    EXPECT_TRUE(readings.chargeLimitSettings()->contains(QStringLiteral("chargeSocLimitSoc            85")));

    std::uint32_t id = 0;
    // The assertion is created on the machine itself with a made-up client, so the listing must
    // show the pid and name given here and not those of the test process.
    ASSERT_EQ(mac_.createAssertion(0, "PreventUserIdleSystemSleep", "Meeting", 255, id, ClientInfo{4242, "zoom.us"}),
              kIOReturnSuccess);
    std::optional<QString> listing;
    // A flag separate from listing, because an unset listing could mean either that no answer has
    // come or that the answer was empty.
    bool answered = false;
    readings.assertionListing(clock_, [&](std::optional<QString> text) {
        answered = true;
        listing = std::move(text);
    });
    EXPECT_FALSE(answered) << "handed over on the main queue, behind the caller";
    clock_.runUntilIdle();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->contains(QStringLiteral("pid 4242(zoom.us)")));
}

// What pmset and defaults would do and answer, asked of the machine without running them.
TEST_F(PowerLayersTest, ToolChangesAreTheToolsOwnWithoutTheTool) {
    pmset::MachineToolLayer tools(hw_.channel);
    // Goes through the tool layer and changes the machine; the direct runPmset() below then reads
    // the new limit back, which proves that both act on the same state.
    const ProcessResult set = tools.pmset({"-a", "chargelimit", "90"});
    EXPECT_TRUE(set.succeeded()) << set.summary().toStdString();
    const QString battlimit = runPmset(mac_, {"-g", "battlimit"}).standardOutput;
    EXPECT_TRUE(battlimit.contains(QStringLiteral("chargeSocLimitSoc            90"))) << battlimit.toStdString();
    EXPECT_EQ(QString::fromUtf8(tools.pmset({"-g", "battlimit"}).standardOutput), battlimit);

    const ProcessResult refused = tools.pmset({"-a", "chargelimit", "many"});
    const ToolResult direct = runPmset(mac_, {"-a", "chargelimit", "many"});
    // A refused argument is not a failed start: the result counts as started, with a non-zero exit
    // status and the tool's own error text. The unreachable machine further down gives a result
    // that did not start.
    ASSERT_TRUE(refused.started());
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_EQ(refused.exitStatus, direct.exitStatus);
    EXPECT_EQ(QString::fromUtf8(refused.standardError), direct.standardError);

    const QString domain = QStringLiteral("com.apple.batteryui.charging.mac");
    const QString key = QStringLiteral("com.apple.batteryui.charging.mac.prior.limit");
    EXPECT_TRUE(tools.defaults(QStringLiteral("alex"), {"write", domain, key, "-int", "85"}).succeeded());
    EXPECT_EQ(tools.defaults(QStringLiteral("alex"), {"read", domain, key}).standardOutput.trimmed(), "85");
    // Read back directly from the machine for the same user, so the value written through the
    // layer did reach that user's defaults.
    EXPECT_EQ(runDefaults(mac_, QStringLiteral("alex"), {"read", domain, key}).standardOutput.trimmed(),
              QStringLiteral("85"));
}

TEST_F(PowerLayersTest, ALayerWhoseMachineIsGoneAnswersNothing) {
    // The socket path does not exist, and the 200 ms given to the channel keeps the failing calls
    // short.
    auto unreachable = MachineHardware::over(std::make_shared<platform::machine::SocketChannel>(
        QStringLiteral("/nonexistent/simmac.sock"), std::chrono::milliseconds(200)));
    EXPECT_FALSE(unreachable.powerSources->copyDescriptions());
    EXPECT_FALSE(unreachable.batteryRegistry->copyProperties(kSmartBatteryClass));
    const BatteryReadout readout = MachineBatteryReadouts(unreachable.channel).copyReadout();
    EXPECT_FALSE(readout.descriptions);
    EXPECT_FALSE(readout.registryProperties);
    pmset::MachinePmsetReadings pmset(unreachable.channel);
    EXPECT_FALSE(pmset.customSettings());
    EXPECT_FALSE(pmset.chargeLimitSettings());
    // Starts with a value so that the handler's empty answer can be seen: if the handler were not
    // called, the text would remain and the check below would fail.
    std::optional<QString> listing = QStringLiteral("unset");
    pmset.assertionListing(clock_, [&](std::optional<QString> text) { listing = std::move(text); });
    clock_.runUntilIdle();
    EXPECT_FALSE(listing);
    EXPECT_FALSE(pmset::MachineToolLayer(unreachable.channel).pmset({"-g", "custom"}).started());
    EXPECT_FALSE(unreachable.consoleUser->consoleUser());
    // Layers without an optional to leave unset report the loss in their own terms: an error code
    // here, state 0 for the thermal layer.
    EXPECT_EQ(unreachable.smc->open(), kIOReturnNotFound);
    EXPECT_EQ(unreachable.thermalState->currentState(), 0);
    // Starts at 1, so the check for 0 shows that a failed create() clears the id and leaves no
    // stale value to release.
    AssertionId id = 1;
    EXPECT_NE(unreachable.powerAssertions->create(kAssertionDisableInflow, "x", id), kIOReturnSuccess);
    EXPECT_EQ(id, 0u);
}

namespace {

class DesktopPowerTest : public PowerLayersTest {
protected:
    // The result of named() is dereferenced here, so the profile name must be one it knows.
    DesktopPowerTest() : PowerLayersTest(*SimulatedMacProfile::named("desktop")) {}
};

} // namespace

TEST_F(DesktopPowerTest, HasNoInternalBattery) {
    const auto sources = hw_.powerSources->copyDescriptions();
    ASSERT_TRUE(sources);
    // An empty list is a real answer, from a machine without a battery. It must stay distinct from
    // the unset optional an unreachable machine gives; the combined readout below keeps the same
    // difference.
    EXPECT_TRUE(sources->isEmpty());
    EXPECT_FALSE(hw_.batteryRegistry->copyProperties(kPowerSourceClass));
    const BatteryReadout readout = MachineBatteryReadouts(hw_.channel).copyReadout();
    EXPECT_EQ(readout.descriptions, std::optional<QList<QVariantMap>>(QList<QVariantMap>{}));
    EXPECT_FALSE(readout.registryProperties);
}

TEST(MachineSystemInfoTest, ReportsTheProfileIncludingAMissingArm64Value) {
    ManualScheduler clock;
    SimulatedMac intel(*SimulatedMacProfile::named("intel"), clock);
    SimulatedMac apple(SimulatedMacProfile::defaultProfile(), clock);
    // systemInfo is taken out of a temporary MachineHardware and goes on being used after that
    // object is gone.
    const auto intelInfo = MachineHardware::inProcess(intel, clock).systemInfo;
    const auto appleInfo = MachineHardware::inProcess(apple, clock).systemInfo;
    // The flag is missing altogether on the Intel profile, not zero; isAppleSilicon() turns that
    // absence into a plain false.
    EXPECT_FALSE(intelInfo->appleSiliconFlag());
    EXPECT_FALSE(intelInfo->isAppleSilicon());
    EXPECT_EQ(intelInfo->model(), std::optional<QString>("MacBookPro16,1"));
    EXPECT_EQ(appleInfo->appleSiliconFlag(), std::optional<std::int64_t>(1));
    EXPECT_TRUE(appleInfo->operatingSystemVersion().isAtLeast(26, 4));
    EXPECT_FALSE(intelInfo->operatingSystemVersion().isAtLeast(26, 0));
}
