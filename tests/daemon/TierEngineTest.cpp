/*
 * Runs tier::applyThresholdLogic against a RecordingChargeService and checks what a pass leaves
 * behind: the active tier, the charge on/off actuations, the log, the notices and the service's
 * own counters. The parameterised table judges single passes on a new service. The separate tests
 * after it mostly follow state from one pass to the next, such as counters, cooldowns and alerts
 * that must not repeat. The order is to set the fields and the reading, run the pass, then read
 * the record. Where a test sets no limit, the expected numbers rest on a default of 80.
 */
#include "tests/daemon/RecordingChargeService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using Setup = std::function<void(RecordingChargeService&)>;

// One table row: setup prepares a new service and the other fields state the result of a single
// pass. Empty actuations or notices assert that nothing was sent, while empty logLines assert
// nothing at all.
struct PassCase {
    const char* name;
    Setup setup;
    QString tier;
    // Compared whole and in order, with true for charge on and false for charge off. {false}
    // therefore means exactly one stop command, and a repeated one would fail the row.
    std::vector<bool> actuations;
    QStringList logLines; // each must appear in the service log
    QStringList notices;  // exactly these, in order
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as PassCase. Without it a failing row would print the struct's raw bytes.
void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class TierPassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(TierPassTest, DecidesAsTheTierRequires) {
    const PassCase& c = GetParam();
    RecordingChargeService service;
    c.setup(service);
    tier::applyThresholdLogic(service);

    EXPECT_EQ(service.activeTier, c.tier);
    EXPECT_EQ(service.actuations, c.actuations);
    // contains() on a string list matches whole entries, so an expected line has to equal the
    // logged one character for character. Extra log lines do not fail the row, and the full log is
    // printed when a line is absent.
    for (const QString& line : c.logLines)
        EXPECT_TRUE(service.log.contains(line)) << line.toStdString() << "\nlog:\n"
                                                << service.log.join(u'\n').toStdString();
    EXPECT_EQ(service.noticeLog.sent, c.notices);
    // Checked for every row, so a tier that leaves the pass early with the flag still up is caught
    // here.
    EXPECT_FALSE(service.isApplyingThreshold);
}

const QString kAC = QStringLiteral("AC");
// Rows that name no source behave as on mains. The default tier switches charging on at 77.9%
// without this argument and is refused at 70% with it.
const QString kBattery = QStringLiteral("Battery");

// Departure lies three hours after the start. Callers pass a start five minutes before the
// service's own clock, which gives an open window with 2 h 55 min left, whatever the real time is.
TravelChargePlan planNamed(const QString& title, platform::WallTime start) {
    TravelChargePlan plan;
    plan.eventTitle = title;
    plan.targetChargeStartDate = start;
    plan.departureDate = start + std::chrono::hours(3);
    return plan;
}

// The lambda after the rows turns each row's name into the test name, so names must be unique and
// use only characters GoogleTest accepts there, which rules out spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tiers, TierPassTest,
    ::testing::Values(
        PassCase{"ThermalSeriousNotChargingActuatesNothing",
                 [](auto& s) {
                     // 70% is below the 78% at which the default tier resumes charging, so the
                     // empty actuation list shows that the thermal tier holds the pass.
                     s.reading(70, false);
                     s.batteryState.thermalState = QStringLiteral("Serious");
                 },
                 tier::kThermal,
                 {},
                 {},
                 {}},
        PassCase{"ThermalCriticalWhileChargingPauses",
                 [](auto& s) {
                     // 70% is well under the limit, which leaves the thermal state as the reason
                     // for the stop.
                     s.reading(70, true);
                     s.batteryState.thermalState = QStringLiteral("Critical");
                 },
                 tier::kThermal,
                 {false},
                 {QStringLiteral("Thermal protection triggered. Pausing charging.")},
                 {QStringLiteral("thermal")}},
        PassCase{"ForceDischargeAboveTarget",
                 [](auto& s) {
                     // The discharge target takes the place of the usual limit in the override
                     // alert too: 90% is measured against 60, hence "override:60" and not
                     // "override:80".
                     s.reading(90, true);
                     s.isDischargeActive = true;
                     s.dischargeTarget = 60;
                 },
                 tier::kForceDischarge,
                 {false},
                 {QStringLiteral("[DISCHARGE] In progress: SoC 90%, target 60%")},
                 {QStringLiteral("override:60:macOS temporarily overrode the charge limit")}},
        PassCase{"ForceDischargeReachingTargetHandsOverToTheDefaultTier",
                 [](auto& s) {
                     // Two tiers act in one pass: 59.5 is under the target of 60, so the discharge
                     // ends, and the default tier then resumes because 59.5 is under 78. The log
                     // shows 59 because the level is cut, not rounded.
                     s.reading(59.5, false);
                     s.isDischargeActive = true;
                     s.dischargeTarget = 60;
                 },
                 tier::kDefault,
                 {true},
                 {QStringLiteral("[DISCHARGE] Target 60% reached at SoC 59%. Resuming normal logic."),
                  QStringLiteral("Hysteresis threshold (78.0%) reached. Resuming charging.")},
                 {QStringLiteral("dischargeComplete:60"), QStringLiteral("resumed")}},
        PassCase{"SailingIdleAtTheTopPauses",
                 [](auto& s) {
                     // The sailing state is left at its initial value here. The band runs from the
                     // limit of 80 down to 75, and reaching the top exactly is enough to pause.
                     s.reading(80, true);
                     s.isSailingModeActive = true;
                 },
                 tier::kSailing,
                 {false},
                 {QStringLiteral("[SAILING] Paused charging at 80%, will resume when SoC drops to 75%")},
                 {}},
        PassCase{"SailingPausedInsideTheBandWaits",
                 [](auto& s) {
                     // 76% is already under the default tier's resume point of 78, so the empty
                     // actuation list also shows that sailing uses its own, lower floor of 75.
                     s.reading(76, false);
                     s.isSailingModeActive = true;
                     s.sailingState = SailingState::paused;
                 },
                 tier::kSailing,
                 {},
                 {},
                 {}},
        PassCase{"SailingPausedBelowTheFloorResumes",
                 [](auto& s) {
                     // Just 0.1 under the floor is enough to resume, so the comparison uses the
                     // exact level even though the log prints it cut to 74.
                     s.reading(74.9, false);
                     s.isSailingModeActive = true;
                     s.sailingState = SailingState::paused;
                 },
                 tier::kSailing,
                 {true},
                 {QStringLiteral("[SAILING] Resumed charging at SoC 74% (below 75% threshold)")},
                 {}},
        PassCase{"CalibrationRunsItsOwnStep",
                 [](auto& s) {
                     // The recording service counts calibration steps in calibrationSteps, and the
                     // step shows up as no actuation, so this row pins just the choice of tier.
                     s.reading(60, true);
                     s.calibrationPhase = CalibrationPhase::chargingToFullFirst;
                 },
                 tier::kCalibration,
                 {},
                 {},
                 {}},
        PassCase{"TemporaryOverrideTopsUp",
                 [](auto& s) {
                     // Anything short of 100 still charges under the override, although 99.9% is
                     // far above the limit of 80.
                     s.reading(99.9, false);
                     s.isTemporaryOverride = true;
                 },
                 tier::kTempOverride,
                 {true},
                 {},
                 {}},
        PassCase{"TemporaryOverrideAtFullClearsAndReturnsToTheLimit",
                 [](auto& s) {
                     // At 100 the override ends and the same pass carries on into the default
                     // tier. That tier finds 100 above 80 and sends a stop although nothing is
                     // charging.
                     s.reading(100, false);
                     s.isTemporaryOverride = true;
                 },
                 tier::kDefault,
                 {false},
                 {QStringLiteral("Temporary override completed.")},
                 {QStringLiteral("overrideComplete")}},
        PassCase{"StorageAtFiftyOnMainsStops",
                 [](auto& s) {
                     // The storage target is inclusive: exactly 50 stops charging.
                     s.reading(50, true);
                     s.isStorageModeEnabled = true;
                 },
                 tier::kStorage,
                 {false},
                 {QStringLiteral("[STORAGE MODE] 50% reached. Stopping charging.")},
                 {}},
        PassCase{"StorageBelowFiftyOnBatteryDoesNothing",
                 [](auto& s) {
                     // Below the target but on battery: the storage tier still owns the pass, yet
                     // sends no charge command.
                     s.reading(49.9, false, kBattery);
                     s.isStorageModeEnabled = true;
                 },
                 tier::kStorage,
                 {},
                 {},
                 {}},
        PassCase{"StorageBelowFiftyOnMainsCharges",
                 [](auto& s) {
                     s.reading(42, false);
                     s.isStorageModeEnabled = true;
                 },
                 tier::kStorage,
                 {true},
                 {QStringLiteral("[STORAGE MODE] Under 50%. Charging to target.")},
                 {}},
        PassCase{"SmartContextTravelPlanCharges",
                 [](auto& s) {
                     // At 85% the default tier would send a stop, so the expected charge on can
                     // come only from the open travel window.
                     s.reading(85, false);
                     s.smartContextEnabled = true;
                     s.travelPlan =
                         planNamed(QStringLiteral("Flight to Lisbon"), s.clock.wallNow() - std::chrono::minutes(5));
                 },
                 tier::kSmartContext,
                 {true},
                 {QStringLiteral("[TRAVEL] Precision charge window open for \"Flight to Lisbon\".")},
                 {}},
        PassCase{"SmartContextCalendarOverrideCharges",
                 [](auto& s) {
                     // 85 lies between the normal limit of 80 and the calendar rule's 95, so the
                     // result shows which of the two is in force.
                     s.reading(85, false);
                     s.smartContextEnabled = true;
                     s.calendarOverride = 95;
                 },
                 tier::kSmartContext,
                 {true},
                 {QStringLiteral("[SMART CONTEXT] Custom calendar rule override: 95%.")},
                 {}},
        PassCase{"SmartContextWithoutInputsFallsToTheDefault",
                 [](auto& s) {
                     // 80.5 is over the limit but inside the override guard's one-point tolerance,
                     // so the pass stops charging and sends "paused" without an override alert.
                     s.reading(80.5, true);
                     s.smartContextEnabled = true;
                 },
                 tier::kDefault,
                 {false},
                 {},
                 {QStringLiteral("paused")}},
        PassCase{"DefaultAtTheLimitWhileChargingStops",
                 [](auto& s) { s.reading(80, true); },
                 tier::kDefault,
                 {false},
                 {QStringLiteral("Upper threshold (80.0%) reached. Stopping charging.")},
                 {QStringLiteral("paused")}},
        PassCase{"DefaultAtTheLimitNotChargingStillInhibits",
                 [](auto& s) { s.reading(80, false); },
                 tier::kDefault,
                 {false},
                 {},
                 {}},
        PassCase{"DefaultInsideTheBandWaits", [](auto& s) { s.reading(78.5, false); }, tier::kDefault, {}, {}, {}},
        PassCase{"DefaultBelowTheBandResumes",
                 [](auto& s) { s.reading(77.9, false); },
                 tier::kDefault,
                 {true},
                 {QStringLiteral("Hysteresis threshold (78.0%) reached. Resuming charging.")},
                 {QStringLiteral("resumed")}},
        PassCase{"DefaultBelowTheBandOnBatteryAnnouncesNothing",
                 [](auto& s) { s.reading(70, false, kBattery); },
                 tier::kDefault,
                 {},
                 {QStringLiteral("[HARDWARE] Skipping charge actuation — no AC power connected.")},
                 {}},
        PassCase{"SmartSystemBelowTheBandResumesWithoutNotice",
                 [](auto& s) {
                     // Resuming under this preference has its own log text, and the empty notice
                     // list requires that no "resumed" notice goes out.
                     s.reading(77, false);
                     s.smartSystemPreference = true;
                 },
                 tier::kDefault,
                 {true},
                 {QStringLiteral("Lower threshold reached. Resuming charging.")},
                 {}},
        PassCase{"SmartSystemAtTheLimitStops",
                 [](auto& s) {
                     // Level and limit are both 90, so the stop is due while the guard, which
                     // needs more than one point above the limit, stays quiet.
                     s.reading(90, true);
                     s.customChargeLimit = 90;
                     s.smartSystemPreference = true;
                 },
                 tier::kDefault,
                 {false},
                 {QStringLiteral("Upper threshold (90.0%) reached. Stopping charging.")},
                 {QStringLiteral("paused")}},
        PassCase{"PercentageZeroNeverReachesTheSmc",
                 [](auto& s) { s.reading(0, false); },
                 tier::kDefault,
                 {},
                 {QStringLiteral("❌ Hardware safety guard: percentage 0.0% is abnormal. Aborting.")},
                 {QStringLiteral("resumed"), QStringLiteral("low:20:0")}},
        PassCase{
            "PercentageAboveFullNeverReachesTheSmc",
            [](auto& s) { s.reading(101, true); },
            tier::kDefault,
            {},
            {QStringLiteral("❌ Hardware safety guard: percentage 101.0% is abnormal. Aborting.")},
            {QStringLiteral("override:80:macOS temporarily overrode the charge limit"), QStringLiteral("paused")}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// The guard fires when charging goes more than one point past the limit in force. With 80 in
// force, 81 is tolerated and 81.5 is not. While topping up or calibrating to full, 95 counts as
// below the limit.
TEST(TierEngine, OverrideGuardComparesWithTheLimitInForce) {
    struct Case {
        const char* name;
        double percentage;
        bool temporaryOverride;
        CalibrationPhase phase;
        bool fires;
    };
    const Case cases[] = {
        {"one point above the limit is tolerated", 81, false, CalibrationPhase::idle, false},
        {"past the one-point band", 81.5, false, CalibrationPhase::idle, true},
        {"topping up to full", 95, true, CalibrationPhase::idle, false},
        {"calibration charging to full", 95, false, CalibrationPhase::chargingToFullSecond, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, since a guard that has fired stays up across passes while
        // charging goes on and would leak into the next case.
        RecordingChargeService service;
        service.reading(c.percentage, true);
        service.isTemporaryOverride = c.temporaryOverride;
        service.calibrationPhase = c.phase;
        // This text becomes the override reason when the guard fires. Tests that leave it unset
        // see "macOS temporarily overrode the charge limit" in the alert instead.
        service.overrideInfo = {QStringLiteral("Charging to full for a trip"), true};
        tier::applyThresholdLogic(service);
        EXPECT_EQ(service.calibrationGuardFired, c.fires);
        EXPECT_EQ(service.batteryState.chargeOverrideReason,
                  c.fires ? QStringLiteral("Charging to full for a trip") : QString());
        // Compared with c.fires in both directions, so the log line must also be absent in the
        // cases where the guard stays down.
        EXPECT_EQ(
            service.log.contains(QStringLiteral("[OVERRIDE GUARD] Charging beyond 80% — Charging to full for a trip")),
            c.fires);
    }
}

TEST(TierEngine, OverrideGuardReleasesOnceChargingStops) {
    RecordingChargeService service;
    service.reading(83, true);
    tier::applyThresholdLogic(service);
    ASSERT_TRUE(service.calibrationGuardFired);
    EXPECT_EQ(service.noticeLog.sent.count(QStringLiteral("override:80:macOS temporarily overrode the charge limit")),
              1);

    tier::applyThresholdLogic(service); // still charging: no second alert
    EXPECT_EQ(service.noticeLog.sent.count(QStringLiteral("override:80:macOS temporarily overrode the charge limit")),
              1);

    // The level stays at 83, still past the tolerance; what changes is the charging flag. The
    // release therefore depends on charging having stopped, not on the battery draining back to
    // the limit.
    service.reading(83, false);
    tier::applyThresholdLogic(service);
    EXPECT_FALSE(service.calibrationGuardFired);
    EXPECT_TRUE(service.batteryState.chargeOverrideReason.isEmpty());
}

TEST(TierEngine, LimitExplanationFollowsTheHeldLimit) {
    RecordingChargeService service;
    // 55 is past the storage target of 50, but nothing is charging, so the reason text comes from
    // the held limit and not from the override guard.
    service.reading(55, false);
    service.isStorageModeEnabled = true;
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.batteryState.chargeOverrideReason, QStringLiteral("Storage mode (50%)"));
    // Taken after the first pass has set the text, so the comparison below measures the second
    // pass alone.
    const int rebuilds = service.rebuilds;
    tier::applyThresholdLogic(service); // unchanged text: no rebuild
    EXPECT_EQ(service.rebuilds, rebuilds);

    service.isStorageModeEnabled = false;
    // 79 is inside the default band of 78 to 80 and calls for no charge command. With storage mode
    // off the user's own limit holds again, which needs no explanation.
    service.reading(79, false);
    tier::applyThresholdLogic(service);
    EXPECT_TRUE(service.batteryState.chargeOverrideReason.isEmpty());
}

// Follows one travel charge through three stages on the same service: charging past the limit,
// full with the window still open, and the plan gone. The reason text must last exactly as long as
// the plan.
TEST(TierEngine, ATravelChargeWindowChargesPastTheLimitWithoutTheGuardAndSaysWhy) {
    RecordingChargeService service;
    service.smartContextEnabled = true;
    service.travelPlan =
        planNamed(QStringLiteral("Flight to Lisbon"), service.clock.wallNow() - std::chrono::minutes(5));
    service.reading(90, true); // past the limit of 80, on purpose
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.batteryState.chargeOverrideReason,
              QStringLiteral("Charging to 100% for travel: \"Flight to Lisbon\""));
    EXPECT_TRUE(service.noticeLog.sent.filter(QStringLiteral("override:")).isEmpty())
        << "no override alert for our own travel charge";
    service.reading(100, false);
    tier::applyThresholdLogic(service);
    EXPECT_TRUE(service.batteryState.chargeOverrideReason.startsWith(tier::kTravelReason)) << "full, window still open";

    // The battery is still at 100 and not charging, yet the default tier sends a stop at or above
    // its limit in any case, so the last actuation checked below belongs to this pass.
    service.travelPlan.reset(); // departed, or cancelled
    tier::applyThresholdLogic(service);
    EXPECT_TRUE(service.batteryState.chargeOverrideReason.isEmpty());
    EXPECT_EQ(service.actuations.back(), false) << "back at the user's limit";
}

TEST(TierEngine, CalibrationThermalPauseIsAnnouncedOnceAndItsEndLoggedOnce) {
    RecordingChargeService service;
    service.reading(60, false);
    service.calibrationPhase = CalibrationPhase::chargingToFullFirst;
    service.batteryState.thermalState = QStringLiteral("Critical");
    // Two passes in the same hot state: the notice and the log line must appear once, and neither
    // pass may run a calibration step.
    tier::applyThresholdLogic(service);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.noticeLog.sent, QStringList{QStringLiteral("calibThermal:Critical")});
    EXPECT_EQ(service.log.count(QStringLiteral("[CALIBRATION] Paused due to thermal state: Critical.")), 1);
    EXPECT_EQ(service.calibrationSteps, 0);

    // The first cool pass both logs the end of the pause and runs a step, so two passes give two
    // steps but one log line.
    service.batteryState.thermalState = QStringLiteral("Nominal");
    tier::applyThresholdLogic(service);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.log.count(QStringLiteral("[CALIBRATION] Thermal state normal — resuming.")), 1);
    EXPECT_EQ(service.calibrationSteps, 2);
}

// All steps share one service, because the subject is what it remembers between passes. The level
// is rounded down to a multiple of five: 19.5 and 18 both give 15, so the second is silent, while
// 14 gives 10 and alerts again. The charging step at 26 clears the memory, so 19 alerts anew.
TEST(TierEngine, LowBatteryNoticesGoOutOncePerFivePointStep) {
    RecordingChargeService service;
    struct Step {
        double percentage;
        bool charging;
        QStringList notices;
        std::vector<bool> actuations;
    };
    const QString source = QStringLiteral("Battery");
    const Step steps[] = {
        {24, false, {QStringLiteral("approaching:24:20")}, {}},
        {22, false, {}, {}},
        {19.5, false, {QStringLiteral("low:20:19")}, {}}, // charge on is refused on battery
        {18, false, {}, {}},
        {14, false, {QStringLiteral("low:20:14")}, {}},
        {26, true, {}, {}},
        {19, false, {QStringLiteral("low:20:19")}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.percentage);
        // Empties the recorded notices and actuations so that each step is judged alone, while the
        // remembered low-battery step survives and keeps 22 and 18 silent.
        service.clearRecord();
        service.reading(step.percentage, step.charging, source);
        tier::applyThresholdLogic(service);
        EXPECT_EQ(service.noticeLog.sent, step.notices);
        EXPECT_EQ(service.actuations, step.actuations);
    }
    // The last reading of 19 rounds down to 15. The stored value is the lower edge of the
    // five-point step, not the 20% threshold named in the notice.
    EXPECT_EQ(service.lastLowBatteryNotifiedTier, 15);
    EXPECT_TRUE(
        service.log.contains(QStringLiteral("[LOW BATTERY] 20% reached in Hardware Mode — forcing charge override.")));
}

TEST(TierEngine, LowBatteryOnMainsForcesCharging) {
    RecordingChargeService service;
    service.customChargeLimit = 80;
    // No source is given, so this runs as on mains and the forced charge is carried out instead of
    // refused. 12 rounds down to 10, the step checked at the end.
    service.reading(12, false);
    tier::applyThresholdLogic(service);
    // Tier 4 already resumes charging below the band; the low-battery step forces it once more.
    EXPECT_EQ(service.actuations, (std::vector<bool>{true, true}));
    EXPECT_EQ(service.lastLowBatteryNotifiedTier, 10);
}

TEST(TierEngine, PrecisionHoldArmsAfterTwoOvershootsAndReleasesAfterTwoSettledPasses) {
    RecordingChargeService service;
    // The hold logic needs native limit support on and forced advanced control off; with the
    // latter left on, neither the overshoot counter nor the cached limit moves.
    service.nativeLimitSupported = true;
    service.forceAdvancedControl = false;
    service.customChargeLimit = 80;
    service.nativeLimit = 80;

    // The first overshooting pass only counts; the second in a row arms the hold. A single high
    // reading is not enough.
    service.reading(82, true);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.precisionHoldOvershootCount, 1);
    EXPECT_EQ(service.holdActivations, 0);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.holdActivations, 1);
    EXPECT_EQ(service.cachedNativeLimit, 80);

    // Not charging at 81 already counts as settled, one point above the limit. A second such pass
    // would release the hold, so the next reading breaks the run on purpose.
    service.reading(81, false);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.precisionHoldStabilizeCount, 1);
    service.reading(79, true); // neither overshooting nor settled: both counters restart
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.precisionHoldStabilizeCount, 0);
    // Because the count went back to zero, both of these passes are needed for the release.
    service.reading(80, false);
    tier::applyThresholdLogic(service);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.holdDeactivations, 1);
}

TEST(TierEngine, PrecisionHoldWaitsOutItsCooldown) {
    RecordingChargeService service;
    service.nativeLimitSupported = true;
    service.forceAdvancedControl = false;
    service.nativeLimit = 80;
    // Set on the service's own monotonic clock, which the test moves by hand, so no real waiting
    // is involved.
    service.precisionHoldCooldownEnd = service.clock.monotonicNow() + std::chrono::seconds(60);
    service.reading(83, true);
    tier::applyThresholdLogic(service);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.holdActivations, 0);
    // 61 seconds takes the clock past the 60-second end. One further pass then arms the hold
    // although two overshoots are needed, so those seen during the cooldown still count.
    service.clock.advance(std::chrono::seconds(61));
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.holdActivations, 1);
}

TEST(TierEngine, StaleNativeLimitBelowTheUsersIsIgnored) {
    RecordingChargeService service;
    service.nativeLimitSupported = true;
    service.forceAdvancedControl = false;
    // The native limit of 80 is below the user's 85 with no override active, so it is treated as
    // stale and not cached. When both are 80, as in the hold test, it is cached.
    service.customChargeLimit = 85;
    service.nativeLimit = 80;
    service.reading(70, false);
    tier::applyThresholdLogic(service);
    EXPECT_TRUE(service.log.contains(
        QStringLiteral("[GUARD] Ignoring stale native limit 80% (user wants 85% — no override active)")));
    EXPECT_FALSE(service.cachedNativeLimit.has_value());
}

TEST(TierEngine, PrecisionHoldDecisionNeedsTheNativeLimitAndNoForcedControl) {
    RecordingChargeService service;
    service.nativeLimit = 80;
    service.reading(83, true);
    // 83% while charging would count as an overshoot without forced control, so the zero counter
    // below shows that the flag blocks the hold logic.
    service.nativeLimitSupported = true; // forceAdvancedControl stays on
    tier::applyThresholdLogic(service);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.precisionHoldOvershootCount, 0);
    EXPECT_FALSE(service.cachedNativeLimit.has_value());
}

TEST(TierEngine, NestedPassesReturnAtOnce) {
    RecordingChargeService service;
    service.reading(83, true); // the guard rebuilds the record, which runs a nested pass
    tier::applyThresholdLogic(service);
    // Makes sure a rebuild, and with it a nested pass, really took place; otherwise the single
    // actuation below would prove nothing. A nested pass that ran to its end would add a second
    // stop.
    EXPECT_GE(service.rebuilds, 1);
    EXPECT_EQ(service.actuations, std::vector<bool>{false});
}

TEST(TierEngine, TierChangesAreRecordedOnlyWhenTheTierChanges) {
    RecordingChargeService service;
    service.reading(79, false); // inside the band: the default tier has nothing to do
    // Asks for a decision without applying its effects, so the active tier stays as it was and the
    // count can be taken before and after a real pass. The decision is kept in a local because
    // both iterators must come from the same effects list.
    const auto tierChanges = [&service] {
        const tier::Decision decision = tier::decide(service.tierSnapshot());
        return std::count_if(decision.effects.begin(), decision.effects.end(),
                             [](const tier::Effect& effect) { return effect.kind == tier::Effect::Kind::tierChanged; });
    };
    EXPECT_EQ(tierChanges(), 1);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.activeTier, tier::kDefault);
    EXPECT_EQ(tierChanges(), 0);
    service.isStorageModeEnabled = true;
    // The decision reports the change to storage while activeTier still holds the default; the
    // pass that follows is what stores the new tier.
    EXPECT_EQ(tierChanges(), 1);
    tier::applyThresholdLogic(service);
    EXPECT_EQ(service.activeTier, tier::kStorage);
}

} // namespace
