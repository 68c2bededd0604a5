/*
 * Exercises the simulated Mac directly: how its charge flows, what its gauge reports, how it
 * sleeps, who holds assertions, and where limits and preferences are kept. Each machine is built
 * from a profile over a manual clock, so simulated time moves when a test advances the clock or
 * calls runFor, and hours of charging need no waiting. Results are read back through the state
 * JSON, the registry, the power source descriptions or listener events. The flow table sends many
 * settings through one test body and compares only the direction of the charge.
 */
#include "platform/simmac/SimulatedMac.h"
#include "platform/clock/ManualScheduler.h"
#include "tests/support/CaseName.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

#include <functional>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;

namespace {

// Copies a built-in profile and replaces its charge, so changing the copy leaves other tests
// alone. The name must be one that named() knows, since the result is dereferenced at once.
SimulatedMacProfile profileNamed(const char* name, double percent = 50.0) {
    SimulatedMacProfile p = *SimulatedMacProfile::named(QString::fromLatin1(name));
    p.chargePercent = percent;
    return p;
}

// Reads the true charge, which is not what a drifting gauge reports to the system.
double percentOf(const SimulatedMac& mac) {
    return mac.stateJson()["battery"].toObject()["chargePercent"].toDouble();
}

// Writes a key as the service would: key info for the size and type, then the bytes.
IOReturn writeKey(SimulatedMac& mac, const char* key, std::initializer_list<std::uint8_t> bytes) {
    smc::KeyInfo info;
    const IOReturn status = mac.smcKeyInfo(smc::encodeKey(QString::fromLatin1(key)), info);
    // A key this machine lacks ends here with the machine's own status, before anything is
    // written.
    if (status != kIOReturnSuccess)
        return status;
    // Starts zeroed, so bytes the caller leaves out are written as zero. The list given may not be
    // longer than this buffer.
    smc::KeyBytes buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return mac.smcWrite(smc::encodeKey(QString::fromLatin1(key)), info, buffer);
}

} // namespace

TEST(SimulatedMacPhysics, ChargesAboutOnePercentAMinuteOnA96WattAdapter) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("apple-silicon", 40.0), clock);
    clock.advance(std::chrono::minutes(10));
    // Ten minutes at about one percent each take 40 to 50, and the margin of 1.5 allows 48.5 to
    // 51.5.
    EXPECT_NEAR(percentOf(mac), 50.0, 1.5);
    EXPECT_TRUE(mac.stateJson()["battery"].toObject()["isCharging"].toBool());
}

TEST(SimulatedMacPhysics, ChargingSlowsAboveEightyPercent) {
    ManualScheduler clock;
    // Both machines share one clock, so a single advance gives them the same five minutes.
    SimulatedMac low(profileNamed("apple-silicon", 50.0), clock);
    SimulatedMac high(profileNamed("apple-silicon", 90.0), clock);
    clock.advance(std::chrono::minutes(5));
    const double lowGain = percentOf(low) - 50.0;
    const double highGain = percentOf(high) - 90.0;
    EXPECT_GT(highGain, 0.0);
    // The gain at 90 % must stay under seven tenths of that at 50 %: if the lower machine gains 5
    // points, the higher one must gain less than 3.5.
    EXPECT_LT(highGain, lowGain * 0.7);
}

// What the SMC keys, assertions and adapter do to the flow of charge over five minutes.
struct FlowCase {
    const char* what;
    const char* profile;
    // An ASSERT inside returns from this function alone; the test body goes on to measure the
    // flow, with the failure already recorded.
    std::function<void(SimulatedMac&)> setUp;
    int expectedSign; // +1 charges, 0 holds, -1 discharges
};

// Gives failures a readable case name, where GoogleTest would otherwise dump the bytes of the
// struct.
void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.what;
}

class SimulatedMacFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(SimulatedMacFlow, FollowsTheKeysAsARealMacWould) {
    const FlowCase& c = GetParam();
    ManualScheduler clock;
    SimulatedMac mac(profileNamed(c.profile, 50.0), clock);
    // The assertion cases name their holder as session 1, so this must be the first session opened
    // and has to stay open while the charge is measured.
    const SimulatedMac::SessionId session = mac.openSession({4242, "BrenmoralixDaemon"});
    c.setUp(mac);
    Q_UNUSED(session);
    clock.advance(std::chrono::minutes(5));
    // Five minutes of charging bring about 5 points, so more than 2 is clearly charging, and a
    // loss beyond 0.3 is clearly discharging. Holding allows only a millionth of a point, so a
    // slow trickle fails.
    const double delta = percentOf(mac) - 50.0;
    if (c.expectedSign > 0)
        EXPECT_GT(delta, 2.0) << c.what;
    else if (c.expectedSign < 0)
        EXPECT_LT(delta, -0.3) << c.what;
    else
        EXPECT_NEAR(delta, 0.0, 1e-6) << c.what;
}

// The test body starts every machine at 50 %, so a limit of 50 is already reached and must hold at
// once. Each case picks a profile that has the key it writes.
INSTANTIATE_TEST_SUITE_P(
    Keys, SimulatedMacFlow,
    testing::Values(FlowCase{"nothing set", "apple-silicon", [](SimulatedMac&) {}, +1},
                    FlowCase{"CHTE 01 00 00 00 inhibits", "apple-silicon",
                             [](SimulatedMac& m) {
                                 ASSERT_EQ(writeKey(m, "CHTE", {1, 0, 0, 0}), kIOReturnSuccess);
                             },
                             0},
                    FlowCase{"CHTE 00 00 00 00 allows", "apple-silicon",
                             [](SimulatedMac& m) {
                                 ASSERT_EQ(writeKey(m, "CHTE", {0, 0, 0, 0}), kIOReturnSuccess);
                             },
                             +1},
                    FlowCase{"CH0B 2 inhibits", "intel",
                             [](SimulatedMac& m) { ASSERT_EQ(writeKey(m, "CH0B", {2}), 0u); }, 0},
                    FlowCase{"CH0C 2 inhibits", "apple-silicon-sonoma",
                             [](SimulatedMac& m) { ASSERT_EQ(writeKey(m, "CH0C", {2}), 0u); }, 0},
                    FlowCase{"BCLM at the charge holds", "intel",
                             [](SimulatedMac& m) { ASSERT_EQ(writeKey(m, "BCLM", {50}), 0u); }, 0},
                    FlowCase{"CHLS at the charge holds", "apple-silicon",
                             [](SimulatedMac& m) { ASSERT_EQ(writeKey(m, "CHLS", {50}), 0u); }, 0},
                    FlowCase{"CH0I 1 discharges on mains", "apple-silicon",
                             [](SimulatedMac& m) { ASSERT_EQ(writeKey(m, "CH0I", {1}), 0u); }, -1},
                    FlowCase{"a DisableInflow assertion discharges on mains", "intel",
                             [](SimulatedMac& m) {
                                 std::uint32_t id = 0;
                                 // At level 255 the assertion shuts off the adapter's power, so
                                 // the battery drains although the Mac stays plugged in.
                                 ASSERT_EQ(m.createAssertion(1, "DisableInflow", "BrenmoralixDischarge", 255, id), 0u);
                             },
                             -1},
                    FlowCase{"a DisableInflow assertion at level 0 does nothing", "intel",
                             [](SimulatedMac& m) {
                                 std::uint32_t id = 0;
                                 ASSERT_EQ(m.createAssertion(1, "DisableInflow", "BrenmoralixDischarge", 0, id), 0u);
                             },
                             +1},
                    FlowCase{"a DisableInflow assertion on a Mac that ignores it", "apple-silicon",
                             [](SimulatedMac& m) {
                                 // The machine still accepts the assertion and returns success;
                                 // only the effect is missing, so a caller can't tell from the
                                 // status.
                                 m.setDisableInflowIgnored(true);
                                 std::uint32_t id = 0;
                                 ASSERT_EQ(m.createAssertion(1, "DisableInflow", "BrenmoralixDischarge", 255, id), 0u);
                             },
                             +1},
                    FlowCase{"unplugged", "apple-silicon", [](SimulatedMac& m) { m.setAdapterAttached(false); }, -1},
                    FlowCase{"macOS's own limit holds", "apple-silicon",
                             [](SimulatedMac& m) { ASSERT_TRUE(m.setNativeLimit(50)); }, 0},
                    FlowCase{"macOS overriding its own limit charges", "apple-silicon",
                             [](SimulatedMac& m) {
                                 // This limit alone would hold the charge, as the case above
                                 // shows, so a gain here is due to the override.
                                 m.setNativeLimit(50);
                                 m.setNativeOverride("optimizedCharging", false);
                             },
                             +1}),
    [](const testing::TestParamInfo<FlowCase>& info) { return testsupport::caseName(info.param.what); });

TEST(SimulatedMacPhysics, StopsExactlyAtTheLimitAndReportsNotCharging) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("intel", 57.0), clock);
    ASSERT_EQ(writeKey(mac, "BCLM", {60}), kIOReturnSuccess);
    // Far longer than the few minutes that 57 to 60 needs, so a limit that only slowed the charge
    // would show.
    clock.advance(std::chrono::minutes(30));
    // Exactly 60, so the charge has to be cut off at the limit and not merely stop after a step
    // beyond it.
    EXPECT_DOUBLE_EQ(percentOf(mac), 60.0);
    const QVariantMap battery = mac.powerSourceDescriptions().value(0);
    EXPECT_EQ(battery["Current Capacity"].toInt(), 60);
    EXPECT_FALSE(battery["Is Charging"].toBool());
    // Still on mains: holding at a limit is not the same as running from the battery.
    EXPECT_EQ(battery["Power Source State"].toString(), "AC Power");
}

TEST(SimulatedMacPhysics, MacOSsOwnLimitCanLetTheChargeCreepAboveIt) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("apple-silicon", 75.0), clock);
    ASSERT_TRUE(mac.setNativeLimit(80));
    ASSERT_TRUE(mac.setNativeLimitCreep(2));
    // A refused creep must leave the earlier one in force, which the final 82, from 80 plus 2,
    // confirms.
    EXPECT_FALSE(mac.setNativeLimitCreep(11));
    clock.advance(std::chrono::minutes(30));
    EXPECT_DOUBLE_EQ(percentOf(mac), 82.0);
    // Ends the creep but keeps the limit the user set, so 80 remains.
    mac.clearFaults();
    EXPECT_EQ(mac.stateJson()["battery"].toObject()["hardwareLimit"].toInt(), 80);
}

TEST(SimulatedMacPhysics, InhibitOnAKeyOfTheWrongSizeDoesNotCount) {
    SimulatedMacProfile profile = profileNamed("apple-silicon", 50.0);
    // Key info now reports two bytes for CHTE, so the write below fits its size and succeeds, yet
    // it must not stop the charge.
    profile.chteSize = 2;
    ManualScheduler clock;
    SimulatedMac mac(profile, clock);
    ASSERT_EQ(writeKey(mac, "CHTE", {1, 0}), kIOReturnSuccess);
    clock.advance(std::chrono::minutes(2));
    // About two points should come in over two minutes; more than one is enough to show that
    // charging went on.
    EXPECT_GT(percentOf(mac), 51.0);
}

TEST(SimulatedMacPhysics, FullCyclesCountAndWearTheCapacity) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("apple-silicon", 100.0), clock);
    mac.setAdapterAttached(false);
    // A heavy load, so that two hours are enough to empty the battery.
    mac.setSystemLoad(60.0);
    // Count and capacity are taken before any charge is drawn, as the baseline for the checks at
    // the end.
    const int cycles = mac.stateJson()["battery"].toObject()["cycleCount"].toInt();
    const double capacity = mac.stateJson()["battery"].toObject()["fullChargeCapacityMah"].toDouble();
    // Empty, recharge, empty again: well over one full charge's worth drawn out.
    mac.runFor(2 * 3600);
    mac.setAdapterAttached(true);
    // With little load, more of the adapter's power is left for the battery.
    mac.setSystemLoad(2.0);
    mac.runFor(3 * 3600);
    mac.setAdapterAttached(false);
    mac.setSystemLoad(60.0);
    mac.runFor(2 * 3600);
    const QJsonObject battery = mac.stateJson()["battery"].toObject();
    // Exactly zero, so draining past empty must stop there and not go negative.
    EXPECT_EQ(battery["chargePercent"].toDouble(), 0.0);
    EXPECT_EQ(battery["amperageMa"].toDouble(), 0.0) << "an empty battery delivers nothing";
    EXPECT_GE(battery["cycleCount"].toInt(), cycles + 1);
    // Wear lowers the full charge capacity itself, so later percentages refer to a smaller
    // battery.
    EXPECT_LT(battery["fullChargeCapacityMah"].toDouble(), capacity);
}

TEST(SimulatedMacPhysics, IsDeterministicAndFollowsTheSpeedFactor) {
    ManualScheduler clockA;
    ManualScheduler clockB;
    SimulatedMac a(profileNamed("apple-silicon", 30.0), clockA);
    SimulatedMac b(profileNamed("apple-silicon", 30.0), clockB);
    // Ten times speed turns 90 seconds of clock time into 900 simulated seconds, the same span the
    // other machine runs directly.
    ASSERT_TRUE(a.setSpeed(10.0));
    clockA.advance(std::chrono::seconds(90));
    b.runFor(900);
    // Compares the whole battery object exactly, so the result may not depend on how the time was
    // supplied.
    EXPECT_EQ(a.stateJson()["battery"], b.stateJson()["battery"]);
    EXPECT_FALSE(a.setSpeed(-1.0));
    EXPECT_FALSE(a.setSpeed(3601.0));
}

TEST(SimulatedMacPhysics, ReportsTheBatteryInTheRegistryUnitsOfEachKind) {
    ManualScheduler clock;
    SimulatedMac apple(profileNamed("apple-silicon", 83.0), clock);
    SimulatedMac intel(profileNamed("intel", 83.0), clock);
    const QVariantMap a = *apple.registryProperties("IOPMPowerSource");
    EXPECT_EQ(a["CurrentCapacity"].toInt(), 83);
    // Here the capacities are percentages, 83 of 100, while the Intel machine below gives its
    // maximum in mAh. Code that reads the registry must not mix the two.
    EXPECT_EQ(a["MaxCapacity"].toInt(), 100);
    EXPECT_EQ(a["AdapterDetails"].toMap()["Watts"].toInt(), 96);
    EXPECT_EQ(a, *apple.registryProperties("AppleSmartBattery")) << "one entry under both classes";
    const QVariantMap i = *intel.registryProperties("AppleSmartBattery");
    EXPECT_EQ(i["MaxCapacity"].toInt(), 7920);
    EXPECT_EQ(i["AppleRawMaxCapacity"].toInt(), 7920);
    EXPECT_EQ(i["DesignCapacity"].toInt(), 8790);
    // Tenths of a kelvin, near room temperature.
    EXPECT_GT(i["Temperature"].toInt(), 2950);
    // The bounds are 295.0 K and 320.0 K, or about 22 and 47 degrees Celsius.
    EXPECT_LT(i["Temperature"].toInt(), 3200);
    EXPECT_FALSE(apple.registryProperties("AppleSMC"));
}

// A drifting gauge reports a charge and a capacity apart from the true ones; a jump moves the
// reported charge at once. A full charge puts the charge back on the truth, and only one from
// nearly empty relearns the capacity.
TEST(SimulatedMacGauge, DriftsAndJumpsUntilAFullChargeFromEmptyRelearnsIt) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("intel", 47.0), clock); // 7920 mAh
    mac.setAdapterAttached(false);
    // Fetches the entry anew at each call, since a stored copy would not follow the gauge.
    auto registry = [&] { return *mac.registryProperties("AppleSmartBattery"); };
    auto reported = [&] {
        return mac.stateJson()["battery"].toObject()["gauge"].toObject()["reportedPercent"].toDouble();
    };

    // No time passes until the first runFor, so the true charge stays at 47 % through the checks
    // on drift and jump.
    ASSERT_TRUE(mac.setGaugeDrift(6));
    // The exact product is 7444.8, so the capacity is rounded to the nearest mAh and not cut off.
    EXPECT_EQ(registry()["AppleRawMaxCapacity"].toInt(), 7445); // 7920 less 6 %
    EXPECT_EQ(registry()["MaxCapacity"].toInt(), 7445);
    EXPECT_EQ(mac.powerSourceDescriptions()[0]["Current Capacity"].toInt(), 50); // 47 / 0.94
    EXPECT_EQ(percentOf(mac), 47.0) << "the true charge stays";

    ASSERT_TRUE(mac.gaugeJump(-16));
    // The jump adds to what the gauge already shows: 50 less 16 is 34, not 47 less 16.
    EXPECT_EQ(mac.powerSourceDescriptions()[0]["Current Capacity"].toInt(), 34);
    // Refused values must leave the gauge alone; the capacity is still 7445 after the first full
    // charge.
    EXPECT_FALSE(mac.setGaugeDrift(21));
    EXPECT_FALSE(mac.gaugeJump(-101));

    // Full from 47 %: the jump ends, the capacity is still misjudged.
    mac.setAdapterAttached(true);
    mac.runFor(3 * 3600);
    ASSERT_EQ(percentOf(mac), 100.0);
    EXPECT_EQ(reported(), 100.0);
    // Charging began at 47 %, not from nearly empty, so the drift of 6 % stays.
    EXPECT_EQ(registry()["AppleRawMaxCapacity"].toInt(), 7445);

    // Down below 10 % and back to full: relearned.
    mac.setAdapterAttached(false);
    mac.setSystemLoad(60.0);
    mac.runFor(2 * 3600);
    ASSERT_LT(percentOf(mac), 10.0);
    mac.setSystemLoad(2.0);
    mac.setAdapterAttached(true);
    mac.runFor(4 * 3600);
    ASSERT_EQ(percentOf(mac), 100.0);
    // Compared with the machine's present capacity and not with 7920, because the cycles run above
    // may have worn it.
    EXPECT_EQ(registry()["AppleRawMaxCapacity"].toInt(),
              int(std::lround(mac.stateJson()["battery"].toObject()["fullChargeCapacityMah"].toDouble())));
}

TEST(SimulatedMacPhysics, AMacWithoutABatteryHasNoPowerSourceOrRegistryEntry) {
    ManualScheduler clock;
    SimulatedMac mac(*SimulatedMacProfile::named("desktop"), clock);
    // No battery means an empty list and no registry entry, not an entry with zeros, so a reader
    // must check before using either.
    EXPECT_TRUE(mac.powerSourceDescriptions().isEmpty());
    EXPECT_FALSE(mac.registryProperties("AppleSmartBattery"));
}

TEST(SimulatedMacPhysics, AnnouncesPowerSourceChangesOnlyWhenSomethingShows) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("intel", 50.0), clock);
    ASSERT_EQ(writeKey(mac, "CH0B", {2}), kIOReturnSuccess); // holding: nothing changes
    int changes = 0;
    // Added after the key is written, so events from the setup are not counted. The comparison
    // yields 1 for a matching event and 0 for others.
    mac.addListener([&](const MachineEvent& e) { changes += e.name == "powerSources"; });
    clock.advance(std::chrono::minutes(5));
    // Time passing is no reason to announce anything while the charge is held and the visible
    // values stay the same.
    EXPECT_EQ(changes, 0);
    mac.setAdapterAttached(false);
    EXPECT_EQ(changes, 1);
    mac.setAdapterAttached(false);
    EXPECT_EQ(changes, 1) << "unplugging twice is one change";
}

TEST(SimulatedMacSleep, WaitsForEveryRegisteredClientBeforeSleeping) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("apple-silicon"), clock);
    const auto daemon = mac.openSession({100, "BrenmoralixDaemon"});
    const auto app = mac.openSession({200, "Brenmoralix"});
    // Registration returns the id with which this client must later allow the sleep.
    const std::uint32_t first = mac.registerForSystemPower(daemon);
    const std::uint32_t second = mac.registerForSystemPower(app);
    std::vector<std::pair<std::uint32_t, std::int64_t>> messages;
    // Numbers in event bodies are JSON doubles, hence the conversion back to the integer types
    // used by allowPowerChange.
    mac.addListener([&](const MachineEvent& e) {
        if (e.name == "systemPower")
            messages.emplace_back(std::uint32_t(e.body["message"].toDouble()),
                                  std::int64_t(e.body["argument"].toDouble()));
    });

    ASSERT_TRUE(mac.requestSleep());
    EXPECT_FALSE(mac.requestSleep()) << "already on the way";
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, kMessageSystemWillSleep);
    // One of two clients has agreed, so the Mac must stay awake.
    mac.allowPowerChange(first, messages[0].second);
    EXPECT_FALSE(mac.isAsleep());
    mac.allowPowerChange(second, messages[0].second + 1); // a stale argument counts for nothing
    EXPECT_FALSE(mac.isAsleep());
    // The argument has to be the one sent with the sleep message; with it the last missing answer
    // is in and the Mac sleeps at once.
    mac.allowPowerChange(second, messages[0].second);
    EXPECT_TRUE(mac.isAsleep());

    ASSERT_TRUE(mac.wake());
    // The sleep message and two for waking, in that order: the power comes on first, then the
    // system reports that it is up.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].first, kMessageSystemWillPowerOn);
    EXPECT_EQ(messages[2].first, kMessageSystemHasPoweredOn);
    // Waking a Mac that is already awake is refused, as was the second request to sleep.
    EXPECT_FALSE(mac.wake());
}

TEST(SimulatedMacSleep, SleepsAfterThirtySecondsOrWhenTheSilentClientGoesAway) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("apple-silicon"), clock);
    const auto session = mac.openSession({100, "BrenmoralixDaemon"});
    mac.registerForSystemPower(session);
    ASSERT_TRUE(mac.requestSleep());
    // The limit is tested from both sides: awake after 29 seconds, asleep once the thirtieth is
    // complete.
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(mac.isAsleep());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(mac.isAsleep());

    ASSERT_TRUE(mac.wake());
    ASSERT_TRUE(mac.requestSleep());
    // The clock does not move this time, so it is the closing of the session that lets the Mac
    // sleep, not the time limit.
    mac.closeSession(session);
    EXPECT_TRUE(mac.isAsleep());
}

TEST(SimulatedMacAssertions, BelongToTheirSessionAndEndWithIt) {
    ManualScheduler clock;
    SimulatedMac mac(profileNamed("intel"), clock);
    const auto daemon = mac.openSession({100, "BrenmoralixDaemon"});
    const auto other = mac.openSession({200, "other"});
    std::uint32_t id = 0;
    ASSERT_EQ(mac.createAssertion(daemon, "PreventUserIdleSystemSleep", "BrenmoralixCalibration", 255, id), 0u);
    EXPECT_NE(id, 0u);
    // The process name comes from the session; the caller only names the assertion.
    EXPECT_EQ(mac.assertions().value(0).processName, "BrenmoralixDaemon");
    // Another session is told the id does not exist, just as for an id that was never issued.
    EXPECT_EQ(mac.releaseAssertion(other, id), kIOReturnNotFound) << "only the holder releases";
    // Starts at 7 so that the zero below proves a failed call clears the id.
    std::uint32_t bad = 7;
    EXPECT_EQ(mac.createAssertion(daemon, "NoSuchType", "x", 255, bad), kIOReturnBadArgument);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(mac.createAssertion(daemon, "DisableInflow", "", 255, bad), kIOReturnBadArgument);
    // Level 100 is refused for this type, while the flow cases show 0 and 255 accepted.
    EXPECT_EQ(mac.createAssertion(daemon, "DisableInflow", "x", 100, bad), kIOReturnBadArgument);
    mac.closeSession(daemon);
    EXPECT_TRUE(mac.assertions().isEmpty());
    // The id died with its session, so even the former holder cannot release it again.
    EXPECT_EQ(mac.releaseAssertion(daemon, id), kIOReturnNotFound);
}

TEST(SimulatedMacNative, ChargeLimitExistsOnlyOnAppleSiliconFromMacOS26AndAnnouncesChanges) {
    ManualScheduler clock;
    SimulatedMac tahoe(profileNamed("apple-silicon"), clock);
    SimulatedMac sonoma(profileNamed("apple-silicon-sonoma"), clock);
    SimulatedMac intel(profileNamed("intel"), clock);
    QStringList notifications;
    tahoe.addListener([&](const MachineEvent& e) {
        if (e.name == "distributedNotification")
            notifications << e.body["name"].toString();
    });
    EXPECT_TRUE(tahoe.setNativeLimit(85));
    EXPECT_EQ(tahoe.nativeLimit().limit, 85);
    EXPECT_EQ(tahoe.nativeLimit().reasons, QStringList{"manualChargeLimit"});
    // Exactly one notification for one change, so a listener does not act twice.
    EXPECT_EQ(notifications, QStringList{"com.apple.PowerManagement.PowerManagementPrefsChanged"});
    // A limit of 100 is accepted and means no limit, so the list of reasons becomes empty.
    EXPECT_TRUE(tahoe.setNativeLimit(100));
    EXPECT_TRUE(tahoe.nativeLimit().reasons.isEmpty());
    EXPECT_FALSE(tahoe.setNativeLimit(0));
    EXPECT_FALSE(tahoe.setNativeLimit(101));
    // Apple Silicon alone is not enough: the Sonoma machine refuses a limit the newer one takes,
    // as does the Intel one.
    EXPECT_FALSE(sonoma.setNativeLimit(80));
    EXPECT_FALSE(intel.setNativeLimit(80));
}

// The Battery settings pane: the console user's choice lands in their preferences file, where a
// folder watch sees it, and in macOS's own limit, with the power-settings notification.
TEST(SimulatedMacNative, BatterySettingsStoreTheUsersChoiceInTheirHome) {
    ManualScheduler clock;
    QTemporaryDir users;
    SimulatedMac mac(profileNamed("apple-silicon"), clock);
    mac.setUsersFolder(users.path());
    QStringList notifications;
    mac.addListener([&](const MachineEvent& e) {
        if (e.name == "distributedNotification")
            notifications << e.body["name"].toString();
    });
    ASSERT_TRUE(mac.setBatterySettingsLimit(85));
    EXPECT_EQ(mac.nativeLimit().limit, 85);
    // The choice can be read back under alex, the console user, and not only as the machine's own
    // limit.
    EXPECT_EQ(mac.readDefault("alex", SimulatedMac::kBatteryUIDomain, SimulatedMac::kPriorLimitKey),
              std::optional<QJsonValue>(85));
    EXPECT_EQ(notifications, QStringList{"com.apple.PowerManagement.PowerManagementPrefsChanged"});
    // Despite its plist name the file holds JSON, so whoever reads it must parse it as such.
    QFile file(users.filePath("alex/Library/Preferences/com.apple.batteryui.charging.mac.plist"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value(SimulatedMac::kPriorLimitKey).toInt(), 85);

    // The settings pane is stricter than setNativeLimit, which takes 50 in the flow cases; here 79
    // is already too low.
    EXPECT_FALSE(mac.setBatterySettingsLimit(79));
    EXPECT_FALSE(mac.setBatterySettingsLimit(101));
    // With nobody at the console there is no home to store the choice in, so it is refused.
    mac.setConsoleUser({});
    EXPECT_FALSE(mac.setBatterySettingsLimit(90));
    SimulatedMac sonoma(profileNamed("apple-silicon-sonoma"), clock);
    EXPECT_FALSE(sonoma.setBatterySettingsLimit(90));
}

TEST(SimulatedMacNative, TheUserDatabaseGivesHomesOnlyToAccountNames) {
    ManualScheduler clock;
    QTemporaryDir users;
    SimulatedMac mac(profileNamed("apple-silicon"), clock);
    EXPECT_EQ(mac.userHome("alex"), std::nullopt) << "no users folder, no homes";
    mac.setUsersFolder(users.path());
    EXPECT_EQ(mac.userHome("alex"), std::optional<QString>(users.path() + "/alex"));
    // None of these may become a folder name: they are empty, start with a dot or a dash, hold a
    // slash or break the line. Joined to the users folder, "../alex" would point outside it.
    for (const char* name : {"", "..", ".hidden", "-n", "a/b", "../alex", "alex\nroot"})
        EXPECT_EQ(mac.userHome(QString::fromLatin1(name)), std::nullopt) << name;
    // A domain that is no domain name stays in memory and never becomes a path.
    mac.writeDefault("alex", "../../escape", "k", 1);
    mac.writeDefault("alex", "com.example.app", "k", 1);
    EXPECT_EQ(QDir(users.filePath("alex/Library/Preferences")).entryList(QDir::Files),
              QStringList{"com.example.app.plist"});
    // Keeping the odd domain out of the file system does not lose the value, which can still be
    // read back.
    EXPECT_TRUE(mac.readDefault("alex", "../../escape", "k"));
}

TEST(SimulatedMacProfileJson, AppliesChangesAndRefusesBadValues) {
    const SimulatedMacProfile base = SimulatedMacProfile::defaultProfile();
    QString error;
    // A null is a value here, not a missing field: it turns arm64 off and empties the console
    // user. The text 26.3 is split into major 26 and minor 3.
    auto changed = SimulatedMacProfile::fromJson(
        QJsonObject{{"arm64", QJsonValue()}, {"osVersion", "26.3"}, {"hasCHLS", false}, {"consoleUser", QJsonValue()}},
        base, &error);
    ASSERT_TRUE(changed) << qPrintable(error);
    EXPECT_FALSE(changed->arm64);
    EXPECT_EQ(changed->osMajor, 26);
    EXPECT_EQ(changed->osMinor, 3);
    EXPECT_FALSE(changed->hasNativeChargeLimit());
    EXPECT_TRUE(changed->consoleUser.isEmpty());

    // Each object has a single fault, so each refusal tests one rule: a number or text for a flag,
    // a version that is no number, a charge above 100, too large a capacity, and a field nobody
    // knows.
    for (const QJsonObject& bad : {QJsonObject{{"arm64", 2}}, QJsonObject{{"osVersion", "twenty"}},
                                   QJsonObject{{"chargePercent", 120}}, QJsonObject{{"hasCHLS", "yes"}},
                                   QJsonObject{{"fullChargeCapacityMah", 20000}}, QJsonObject{{"colour", "red"}}}) {
        EXPECT_FALSE(SimulatedMacProfile::fromJson(bad, base, &error)) << qPrintable(QJsonDocument(bad).toJson());
        EXPECT_FALSE(error.isEmpty());
    }
}
