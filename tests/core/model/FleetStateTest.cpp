/*
 * Drives a FleetState over preferences held in memory and checks which fetched records it keeps,
 * which Mac it follows and when it announces a change. A fetch enters through completeFleetRefresh
 * with this Mac's own id and the current time, a single record through report, and a full read
 * through adoptFollowedState. The selected id outlives the object: it is written to the
 * preferences and read back by the next FleetState built over them.
 */
#include "core/model/FleetState.h"

#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using std::chrono::seconds;

// A fixed present, 50 years of 365 days after the clock's zero point, so the age limit is tested
// to the second whatever time the test runs.
const platform::WallTime kNow = platform::WallTime{} + std::chrono::hours(24 * 365 * 50);

// Leaves the remote settings unset, as in the fleet's copies of a record. Passing nullopt as
// platform overrides the macOS default and gives a record that the fleet leaves out.
SharedBatteryState mac(const char* id, std::optional<platform::WallTime> lastUpdate,
                       std::optional<QString> platform = QStringLiteral("macOS")) {
    SharedBatteryState state;
    state.deviceID = QString::fromLatin1(id);
    state.deviceName = QStringLiteral("MacBook");
    state.lastUpdate = lastUpdate;
    state.platform = std::move(platform);
    // 55.7 tells truncation from rounding: the diagnostic line has to show 55%, where rounding
    // would give 56%.
    state.percentage = 55.7;
    return state;
}

std::vector<QString> idsOf(const std::vector<SharedBatteryState>& states) {
    std::vector<QString> ids;
    for (const auto& state : states)
        ids.push_back(state.id());
    return ids;
}

// Which Macs a fetch keeps in the fleet, and which one is followed afterwards.
TEST(FleetStateTest, AFetchKeepsTheOtherMacsOfTheLastDayAndFollowsOne) {
    const auto day = seconds(86400);
    struct Case {
        const char* what;
        std::vector<SharedBatteryState> fetched;
        std::optional<QString> selectedBefore;
        std::vector<QString> fleet;
        std::optional<QString> followed;
        std::optional<QString> selectedAfter;
    };
    // The age limit is exclusive: a record exactly 86400 s old goes, one of 86399 s stays. At 30
    // h, or 108000 s, STALE is past the limit, so the fleet holds FRESH alone, yet STALE is
    // followed because it is selected and was fetched. The followed Mac therefore need not be
    // among fleetStates().
    const std::vector<Case> cases{
        {"exactly 24 h old is dropped, a second newer kept",
         {mac("OLD", kNow - day), mac("NEW", kNow - day + seconds(1))},
         std::nullopt,
         {"NEW"},
         "NEW",
         "NEW"},
        {"no last update is dropped", {mac("NONE", std::nullopt)}, std::nullopt, {}, std::nullopt, std::nullopt},
        {"this Mac, known by its id though another Mac has its name, and phones and the registry are dropped",
         {mac("SELF", kNow), mac("PHONE", kNow, QStringLiteral("iOS")), mac("REGISTRY", kNow, std::nullopt),
          mac("OTHER", kNow - seconds(5))},
         std::nullopt,
         {"OTHER"},
         "OTHER",
         "OTHER"},
        {"equal times: the first in the list is followed",
         {mac("FIRST", kNow - seconds(10)), mac("SECOND", kNow - seconds(10))},
         std::nullopt,
         {"FIRST", "SECOND"},
         "FIRST",
         "FIRST"},
        {"the selected Mac missing: the latest becomes the selected one",
         {mac("EARLY", kNow - seconds(60)), mac("LATE", kNow - seconds(10))},
         QStringLiteral("GONE"),
         {"EARLY", "LATE"},
         "LATE",
         "LATE"},
        {"the selected Mac 30 h old is still followed while another Mac qualifies",
         {mac("STALE", kNow - seconds(30 * 3600)), mac("FRESH", kNow)},
         QStringLiteral("STALE"),
         {"FRESH"},
         "STALE",
         "STALE"},
        {"no Mac qualifies: nothing followed, the selection kept",
         {mac("STALE", kNow - seconds(30 * 3600))},
         QStringLiteral("STALE"),
         {},
         std::nullopt,
         "STALE"},
    };
    for (const Case& c : cases) {
        auto preferences = std::make_shared<platform::MemoryPreferences>();
        if (c.selectedBefore)
            preferences->setString(FleetState::kSelectedDeviceIDKey, *c.selectedBefore);
        FleetState fleet(preferences);
        fleet.completeFleetRefresh(c.fetched, QStringLiteral("SELF"), kNow);
        EXPECT_EQ(idsOf(fleet.fleetStates()), c.fleet) << c.what;
        EXPECT_EQ(fleet.followedState() ? fleet.followedState()->deviceID : std::nullopt, c.followed) << c.what;
        EXPECT_EQ(fleet.selectedDeviceID(), c.selectedAfter) << c.what;
        // The stored choice must agree with the one in memory: GONE is overwritten by LATE, while
        // STALE stays stored when no Mac qualifies, so an empty fleet does not lose the choice.
        EXPECT_EQ(preferences->stringValue(FleetState::kSelectedDeviceIDKey), c.selectedAfter) << c.what;
    }
}

// The diagnostic line counts every fetched record and the kept ones; a charge that is no number is "?".
TEST(FleetStateTest, TheDiagnosticLineNamesEveryFetchedRecord) {
    FleetState fleet(std::make_shared<platform::MemoryPreferences>());
    EXPECT_EQ(fleet.completeFleetRefresh({}, QStringLiteral("SELF"), kNow), "FLEET_DIAG: total=0 fleet=0 []");
    SharedBatteryState unknown = mac("NAN", kNow);
    unknown.percentage = std::numeric_limits<double>::quiet_NaN();
    unknown.deviceName.reset();
    // P has no platform, so it is listed and counted in total but not in fleet: 3 fetched, 2 kept.
    // A charge that is no number does not keep a record out, and a missing name prints as a
    // question mark too.
    EXPECT_EQ(fleet.completeFleetRefresh({mac("A", kNow), mac("P", kNow, std::nullopt), unknown},
                                         QStringLiteral("SELF"), kNow),
              "FLEET_DIAG: total=3 fleet=2 [MacBook(55% macOS), MacBook(55% ?), ?(?% macOS)]");
}

// The followed Mac chosen at the last launch is followed again; choosing another shows it at once.
TEST(FleetStateTest, TheSelectedMacIsRestoredAndAChoiceShowsItsState) {
    auto preferences = std::make_shared<platform::MemoryPreferences>();
    {
        FleetState fleet(preferences);
        fleet.completeFleetRefresh({mac("A", kNow), mac("B", kNow - seconds(5))}, QStringLiteral("SELF"), kNow);
        fleet.selectFleetDevice(QStringLiteral("B"));
        ASSERT_TRUE(fleet.followedState());
        EXPECT_EQ(fleet.followedState()->deviceID, QStringLiteral("B"));
    }
    FleetState relaunched(preferences);
    EXPECT_EQ(relaunched.selectedDeviceID(), QStringLiteral("B"));
    // A is 5 s newer and would be followed if no choice were stored, so following B proves that
    // the restored one counts.
    relaunched.completeFleetRefresh({mac("A", kNow), mac("B", kNow - seconds(5))}, QStringLiteral("SELF"), kNow);
    EXPECT_EQ(relaunched.followedState()->deviceID, QStringLiteral("B"));

    // A state of another Mac read on its own is not the followed one's.
    relaunched.adoptFollowedState(mac("A", kNow));
    EXPECT_EQ(relaunched.followedState()->deviceID, QStringLiteral("B"));
}

// A full read of the followed Mac brings its own settings, which the fleet's copy of its record
// leaves out: a later fleet fetch or report of that Mac keeps them, a full read replaces them, and
// another Mac followed starts without them.
TEST(FleetStateTest, TheFollowedMacsSettingsFromAFullReadOutliveTheFleetsCopiesOfItsRecord) {
    FleetState fleet(std::make_shared<platform::MemoryPreferences>());
    fleet.completeFleetRefresh({mac("A", kNow), mac("B", kNow - seconds(5))}, QStringLiteral("SELF"), kNow);
    ASSERT_EQ(fleet.selectedDeviceID(), QStringLiteral("A"));
    SharedBatteryState full = mac("A", kNow);
    full.remoteLowBatteryLimit = 20;
    full.remoteHysteresis = 4;
    full.remoteSailingMode = QStringLiteral("wide");
    full.remoteNotifyOnHeat = true;
    full.remoteStopOnSleep = false;
    full.remoteSmartContext = true;
    full.calibrationPhaseEndTime = 1.8e9;
    fleet.adoptFollowedState(full);

    const auto expectSettingsOfTheFullRead = [&](const char* after) {
        SCOPED_TRACE(after);
        ASSERT_TRUE(fleet.followedState());
        const SharedBatteryState& followed = *fleet.followedState();
        EXPECT_EQ(followed.remoteLowBatteryLimit, 20);
        EXPECT_EQ(followed.remoteHysteresis, 4);
        EXPECT_EQ(followed.remoteSailingMode, QStringLiteral("wide"));
        EXPECT_EQ(followed.remoteNotifyOnHeat, true);
        // False is a value of its own here: an unset optional would not equal it, so a lost
        // setting is told from one switched off.
        EXPECT_EQ(followed.remoteStopOnSleep, false);
        EXPECT_EQ(followed.remoteSmartContext, true);
        EXPECT_EQ(followed.calibrationPhaseEndTime, 1.8e9);
    };
    SharedBatteryState copy = mac("A", kNow + seconds(60));
    copy.percentage = 61;
    fleet.completeFleetRefresh({copy, mac("B", kNow)}, QStringLiteral("SELF"), kNow + seconds(60));
    expectSettingsOfTheFullRead("a fleet fetch");
    // The new charge proves that the fetched copy was taken and the settings carried over to it,
    // rather than the old record being kept.
    EXPECT_EQ(fleet.followedState()->percentage, 61);
    copy.percentage = 62;
    // This copy has the same lastUpdate as the one before and differs in charge alone, so a record
    // with an equal time must still be taken in.
    fleet.report(copy, devicesync::Source::Cloud);
    expectSettingsOfTheFullRead("a report of the record");
    EXPECT_EQ(fleet.followedState()->percentage, 62);

    SharedBatteryState changed = mac("A", kNow + seconds(120));
    changed.remoteLowBatteryLimit = 15;
    // A full read replaces the settings as a set: the limit goes from 20 to 15, and the hysteresis
    // of 4, absent here, becomes unset instead of being carried over.
    fleet.adoptFollowedState(changed);
    EXPECT_EQ(fleet.followedState()->remoteLowBatteryLimit, 15);
    EXPECT_EQ(fleet.followedState()->remoteHysteresis, std::nullopt);

    fleet.selectFleetDevice(QStringLiteral("B"));
    EXPECT_EQ(fleet.followedState()->deviceID, QStringLiteral("B"));
    EXPECT_EQ(fleet.followedState()->remoteLowBatteryLimit, std::nullopt);
}

// A fetch or a record that brings what the fleet holds already announces nothing: not the fleet,
// not the followed Mac. A changed record announces its change once.
TEST(FleetStateTest, WhatIsHeldAlreadyAnnouncesNothing) {
    FleetState fleet(std::make_shared<platform::MemoryPreferences>());
    const std::vector<SharedBatteryState> fetched{mac("A", kNow), mac("B", kNow - seconds(5))};
    fleet.completeFleetRefresh(fetched, QStringLiteral("SELF"), kNow);
    int fleetChanges = 0;
    int followedChanges = 0;
    // Connected after the first fetch, so that its announcements are not counted. With no receiver
    // object given, the lambdas run directly inside the emitting call.
    QObject::connect(&fleet, &FleetState::fleetStatesChanged, [&] { ++fleetChanges; });
    QObject::connect(&fleet, &FleetState::followedStateChanged, [&] { ++followedChanges; });
    fleet.report(fetched[1], devicesync::Source::Cloud);
    fleet.report(fetched[0], devicesync::Source::Cloud);
    fleet.completeFleetRefresh(fetched, QStringLiteral("SELF"), kNow + seconds(5));
    EXPECT_EQ(fleetChanges, 0);
    EXPECT_EQ(followedChanges, 0);

    SharedBatteryState saved = fetched[0];
    saved.lastUpdate = kNow + seconds(5);
    fleet.report(saved, devicesync::Source::Cloud);
    // Brings the record that report has just delivered, so one change arriving by two ways must
    // count once.
    fleet.completeFleetRefresh({saved, fetched[1]}, QStringLiteral("SELF"), kNow + seconds(5));
    EXPECT_EQ(fleetChanges, 1);
    EXPECT_EQ(followedChanges, 1);
    EXPECT_EQ(fleet.fleetStates()[0].lastUpdate, kNow + seconds(5));
}

// NaN and infinity give no value, while finite charges are clamped to 0 to 100: -5 becomes 0 and
// 130 becomes 100. A value in range keeps its fraction, as 42.5 shows, unlike in the diagnostic
// line, which drops it.
TEST(FleetStateTest, AChargeThatIsNoNumberIsShownAsUnknown) {
    EXPECT_EQ(FleetState::shownPercentage(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(FleetState::shownPercentage(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(FleetState::shownPercentage(-5), 0.0);
    EXPECT_EQ(FleetState::shownPercentage(130), 100.0);
    EXPECT_EQ(FleetState::shownPercentage(42.5), 42.5);
}

} // namespace
