/*
 * Checks the identifier, texts, interruption level and category a NotificationManager gives to a
 * catalogue of notices, and then the rules that hold a notice back. Tests pass notice values to
 * send() and read the outcome from a recording centre, or from a relay client that collects ids.
 * Time is moved by advancing the manual scheduler, so even intervals of a day are checked to the
 * second. The manager can be rebuilt in the middle of a test while scheduler, centre and
 * preferences live on, which shows what outlasts a restart.
 */
#include "core/services/NotificationManager.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

// Plays a connected client that takes over every notice. It keeps just the ids, since the texts
// are covered by the table test.
class AlwaysPostingClient {
public:
    std::shared_ptr<NoticeRelayTarget> relay() {
        // The lambda holds a plain this pointer, and shared ownership of the relay does not
        // prolong the client's life. The client must therefore exist for as long as notices may be
        // sent through the relay.
        return std::make_shared<NoticeRelayTarget>(NoticeRelayTarget{
            .postsNotices = [] { return true; },
            .postNotice = [this](const QString& id, const QString&, const QString&, const QString&, int) { ids << id; },
        });
    }
    QStringList ids;
};

// The constructor builds the first manager before the test body runs, with whatever answer to the
// permission request the centre gives by default. A test that wants another answer sets it on the
// centre and then calls remake().
class NoticeCatalogueTest : public ::testing::Test {
protected:
    NoticeCatalogueTest() { remake(); }

    // A new manager on the same stored preferences, as after a restart of the process.
    void remake() {
        // The old manager ends before its successor is built. Centre and scheduler are not reset:
        // delivered requests pile up from one call to the next and the clock keeps its time. Tests
        // that call this repeatedly therefore look at the last request or at the growth of the
        // count.
        manager.reset();
        manager.emplace(center, scheduler, QTimeZone::utc());
        manager->usePreferences(preferences);
    }
    // A posted identifier is the notice id followed directly by a UUID of 36 characters, 32 hex
    // digits and 4 hyphens. Cutting those off leaves the id: "low_battery_15" with its UUID has 50
    // characters, and left(14) gives the id back.
    QStringList postedIds() const {
        QStringList ids;
        for (const Request& request : center.delivered())
            ids << request.identifier.left(request.identifier.size() - 36);
        return ids;
    }
    Request last() const { return center.delivered().last(); }

    ManualScheduler scheduler; // Monday 2026-01-05 09:00 UTC
    RecordingNotificationCenter center;
    MemoryPreferences preferences;
    // Optional so that remake() can end one manager and build the next in place. Being declared
    // last, it is destroyed before the preferences, centre and scheduler it was given.
    std::optional<NotificationManager> manager;
};

// Every sender of the catalogue (the weekly report has tests of its own), with its id, texts, level
// and category. Decimal figures are written as the C format "%.1f" writes them: an exact half to even.
TEST_F(NoticeCatalogueTest, SendersBuildTheirTexts) {
    // Rows that share an id cover the branches of one notice. CalibrationRecommended is urgent and
    // time-sensitive with true, plain and passive with false; a travel notice without an event
    // title says "a travel event"; a sleep-prevention count of 0 names just the app, while 2 gives
    // "2 apps including zoom". For drain, 12.345 becomes 12.3, whereas 12.25 and 0.25 are held
    // exactly in binary, so they are true ties and become 12.2 and 0.2. Rounding half up would
    // give 12.3 and 0.3.
    const struct {
        Notice notice;
        const char* id;
        QString title;
        // Percentages go into the text as they are, without clamping: a discharge target of -5
        // reads "-5%".
        QString body;
        InterruptionLevel level;
        QString category;
    } cases[] = {
        {notice::ChargingPaused{}, "charging_paused", "Charging Paused",
         "Battery protected at your target. Running on AC.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::ChargingResumed{}, "charging_resumed", "Charging Resumed",
         "Battery dropped below threshold. Re-engaging charging.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::CalibrationOpportunity{}, "calibration_opportunity", "Good Time to Calibrate",
         "Unplug your charger before bed, let it drain to 10% overnight, then plug back in.",
         InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {notice::LowBattery{.limit = 20, .percentage = 19}, "low_battery_15", "Low Battery",
         "Battery at 19%. Please connect to power to preserve lifespan.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryBatteryAlert},
        {notice::ApproachingLowBattery{.percentage = 24, .limit = 20}, "low_battery_approaching",
         "Battery Approaching Threshold", "Battery at 24%. Low battery threshold (20%) approaching soon.",
         InterruptionLevel::Passive, NotificationManager::categoryBatteryAlert},
        {notice::Thermal{}, "thermal_pause", "Thermal Protection", "Charging paused until battery cools down.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryThermal},
        {notice::AdaptiveHeatProtection{}, "adaptive_heat", "Heat Protection Active",
         "Adaptive Mode reduced your charge limit to 60% due to high temperatures.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryThermal},
        {notice::OverrideComplete{}, "override_done", "Full Charge Reached", "Charged to 100%. Resuming health mode.",
         InterruptionLevel::Passive, NotificationManager::categoryChargingEvent},
        {notice::PowerSource{QStringLiteral("Battery")}, "power_change", "Power Source Changed",
         "Your Mac is now running on Battery.", InterruptionLevel::Passive, NotificationManager::categoryChargingEvent},
        {notice::DischargeComplete{-5}, "discharge_done", "Discharge Complete",
         "Battery reached -5%. Resuming normal charging mode.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::DischargeUnsupported{}, "discharge_unsupported", "Discharge Not Supported",
         "This Mac can't run on battery while plugged in, so discharge was cancelled.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryBatteryAlert},
        {notice::CalibrationOverrideAlert{80, QStringLiteral("macOS is calibrating")}, "calibration_override",
         "Battery Charging Beyond 80%", "macOS is calibrating. Brenmoralix will resume control once macOS finishes.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryBatteryAlert},
        {notice::CalibrationPhaseStarted{CalibrationPhase::chargingToFullFirst}, "cal_charge_first",
         "Calibration: Charging to 100%", "Phase 1: Topping up to 100% for a fresh baseline. Keep your Mac plugged in.",
         InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {notice::CalibrationPhaseStarted{CalibrationPhase::dischargingToLow}, "cal_discharge",
         "Calibration: Unplug to Discharge",
         "Phase 2: Unplug your charger to let the battery discharge to 10%. Brenmoralix will notify you when to "
         "reconnect.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationPhaseStarted{CalibrationPhase::chargingToFullSecond}, "cal_charge_second",
         "Calibration: Recharging", "Phase 3: Charging uninterrupted to 100% for BMS calibration.",
         InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {notice::CalibrationPhaseStarted{CalibrationPhase::restingAtFull}, "cal_resting",
         "Calibration: Settling at 100%", "Phase 4: Holding at full charge for 60 minutes to stabilize BMS readings.",
         InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {notice::CalibrationPhaseStarted{CalibrationPhase::completed}, "cal_complete", "Calibration Complete",
         "BMS recalibrated. Battery health readings are now accurate.", InterruptionLevel::Passive,
         NotificationManager::categoryCalibration},
        {notice::CalibrationPlugIn{}, "cal_plug_in", "Calibration: Plug In Now",
         "Battery is near 10%. Plug in your charger to start the charge phase.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryCalibration},
        {notice::CalibrationDrainComplete{}, "cal_drain_done", "Calibration: Plug In Now",
         "Battery has reached 10%. Plug in your charger to start the charge phase.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryCalibration},
        {notice::CalibrationComplete{}, "cal_done", "Calibration Complete",
         "BMS recalibrated. Battery health readings are now accurate. Charge limit restored.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationChargerReconnected{}, "cal_charger_reconnected",
         "Calibration Interrupted — Charger Reconnected",
         "Your charger was reconnected before the battery reached 10%. Unplug to continue calibration or cancel it.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationPowerLoss{}, "cal_power_loss", "Calibration Paused — Power Lost",
         "AC power was disconnected during charging phase. Reconnect to resume calibration.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationChargeStalled{}, "cal_charge_stalled", "Calibration Stopped — Couldn't Reach 100%",
         "Set your macOS charge limit to 100% (System Settings → Battery) and turn off Optimized Battery Charging, "
         "then retry.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationUnplugToDischarge{}, "cal_unplug_discharge", "Calibration — Unplug to Continue",
         "macOS is keeping the battery charged, so it can't drain while plugged in. Unplug your charger to continue — "
         "charging resumes automatically at 10%.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationThermalPause{QStringLiteral("Serious")}, "cal_thermal_pause",
         "Calibration Paused — High Temperature",
         "Mac is running hot (Serious). Calibration will resume when temperature drops.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationRecommended{true, QStringLiteral("Health dropped 6.0% since last calibration")},
         "cal_recommended", "Calibration Recommended (Urgent)", "Health dropped 6.0% since last calibration",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {notice::CalibrationRecommended{false, QStringLiteral("Heavy use")}, "cal_recommended",
         "Calibration Recommended", "Heavy use", InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {notice::SailingModePaused{85}, "sailing_paused", "Charging Paused",
         "Battery reached 85%. Will resume when it drops below the recharge buffer.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::SailingModeResumed{80}, "sailing_resumed", "Charging Resumed",
         "Battery dropped below 80%. Resuming charging to limit.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::SmartContextTravel{std::nullopt}, "smart_context_travel", "Charging to 100% for Travel",
         "Brenmoralix detected \"a travel event\" in your calendar and is allowing a full charge.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryBatteryAlert},
        {notice::SmartContextTravel{QStringLiteral("Flight to Lisbon")}, "smart_context_travel",
         "Charging to 100% for Travel",
         "Brenmoralix detected \"Flight to Lisbon\" in your calendar and is allowing a full charge.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryBatteryAlert},
        {notice::SleepChargingPaused{}, "sleep_charge_paused", "Charging Paused During Sleep",
         "Charging was paused while your Mac slept. It will resume on wake.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::SleepChargingResumed{}, "sleep_charge_resumed", "Charging Resumed",
         "Your Mac woke up — charging limit restored.", InterruptionLevel::Passive,
         NotificationManager::categoryChargingEvent},
        {notice::ExcessiveDrain{12.345, 8, QStringLiteral("Xcode")}, "excessive_drain", "High Power Drain: 12.3W",
         "Xcode is consuming significant power. Typical idle drain is ~8.0W.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryPowerDrain},
        {notice::ExcessiveDrain{12.25, 0.25, QStringLiteral("Xcode")}, "excessive_drain", "High Power Drain: 12.2W",
         "Xcode is consuming significant power. Typical idle drain is ~0.2W.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryPowerDrain},
        {notice::DisplayOn{3}, "display_on_extended", "Display On for 3 Hours",
         "Your display has been continuously on for 3 hours. Dimming or briefly closing the lid can halve power draw.",
         InterruptionLevel::Passive, NotificationManager::categoryPowerDrain},
        {notice::SleepPrevention{0, QStringLiteral("zoom")}, "sleep_prevention_active", "Sleep Prevented on Battery",
         "zoom is preventing your Mac from sleeping, draining battery.", InterruptionLevel::Passive,
         NotificationManager::categoryPowerDrain},
        {notice::SleepPrevention{2, QStringLiteral("zoom")}, "sleep_prevention_active", "Sleep Prevented on Battery",
         "2 apps including zoom are preventing your Mac from sleeping, draining battery.", InterruptionLevel::Passive,
         NotificationManager::categoryPowerDrain},
    };
    for (const auto& c : cases) {
        remake();                                  // fresh stamps for every case
        scheduler.advance(std::chrono::hours(25)); // past the once-a-day gate kept in the preferences
        manager->send(c.notice);
        // The centre still holds the requests of earlier rows, so a row's own request is the last
        // one. The id is added to the failure messages because the loop would not otherwise tell
        // which row failed.
        ASSERT_FALSE(center.delivered().isEmpty()) << c.id;
        EXPECT_EQ(postedIds().last(), QString::fromUtf8(c.id));
        EXPECT_EQ(last().content.title, c.title) << c.id;
        EXPECT_EQ(last().content.body, c.body) << c.id;
        EXPECT_EQ(last().content.level, c.level) << c.id;
        EXPECT_EQ(last().content.categoryIdentifier, c.category) << c.id;
    }
}

// The band is the charge rounded down to a multiple of five, and it becomes part of the id, which
// is what a cooldown is counted by. 19 and 18 both give 15, so the second send is held back; 14
// gives 10 and is posted although no time has passed. A battery that keeps falling is thus
// reported again without waiting out the 900 seconds.
TEST_F(NoticeCatalogueTest, LowBatteryHasOneCooldownPerFivePointBand) {
    // Designated initializers must follow the order of declaration, and the two low-battery
    // notices declare their fields in opposite order: limit first here, percentage first in
    // ApproachingLowBattery. The names guard against swapping two numbers that would compile
    // either way round.
    manager->send(notice::LowBattery{.limit = 20, .percentage = 19});
    manager->send(notice::LowBattery{.limit = 20, .percentage = 18});
    manager->send(notice::LowBattery{.limit = 20, .percentage = 14});
    EXPECT_EQ(postedIds(), (QStringList{QStringLiteral("low_battery_15"), QStringLiteral("low_battery_10")}));
}

TEST_F(NoticeCatalogueTest, SwitchedOffOrIdleNoticesSendNothingAndStampNothing) {
    manager->setLowBatteryAlertsEnabled(false);
    manager->send(notice::LowBattery{.limit = 20, .percentage = 19});
    manager->send(notice::ApproachingLowBattery{.percentage = 24, .limit = 20});
    // The idle phase has nothing to announce, unlike the five phases in the table above.
    manager->send(notice::CalibrationPhaseStarted{CalibrationPhase::idle});
    EXPECT_TRUE(center.delivered().isEmpty());

    // The same two notices now go out with no time advanced in between. A stamp left by the
    // refused sends would have held them back for the length of the cooldown.
    manager->setLowBatteryAlertsEnabled(true);
    manager->send(notice::LowBattery{.limit = 20, .percentage = 19});
    manager->send(notice::ApproachingLowBattery{.percentage = 24, .limit = 20});
    EXPECT_EQ(center.delivered().size(), 2);
}

// Each interval is checked at its edge. For excessive drain the sends fall at 0, 1799 and 1800
// seconds: the first posts, the second is held back and the third posts, so a wait of exactly the
// interval is enough. The send that is held back must not renew the stamp, or the third would be
// too early again.
TEST_F(NoticeCatalogueTest, DrainNoticesKeepTheirOwnLongerIntervals) {
    const struct {
        Notice notice;
        std::chrono::seconds interval;
    } cases[] = {
        {notice::ExcessiveDrain{20, 8, QStringLiteral("p")}, 1800s},
        {notice::DisplayOn{4}, 86400s},
        {notice::SleepPrevention{1, QStringLiteral("p")}, 86400s},
    };
    for (const auto& c : cases) {
        remake();
        // Requests of the cases before are still in the centre, so counts are taken relative to
        // this one. Each case adds two, which makes the three cases start from 0, 2 and 4.
        const qsizetype before = center.delivered().size();
        manager->send(c.notice);
        scheduler.advance(c.interval - 1s); // long past the 900 s cooldown
        manager->send(c.notice);
        EXPECT_EQ(center.delivered().size(), before + 1) << c.interval.count();
        scheduler.advance(1s);
        manager->send(c.notice);
        EXPECT_EQ(center.delivered().size(), before + 2) << c.interval.count();
    }
}

TEST_F(NoticeCatalogueTest, GatedNoticesNeedPermissionUnlessAClientPostsThem) {
    // Permission is asked for while a manager is constructed, so the refusal has to be set before
    // remake(). The manager built by the fixture already has its answer.
    center.answerAuthorization(false);
    remake();
    ASSERT_FALSE(manager->isAuthorized());
    manager->send(notice::ExcessiveDrain{20, 8, QStringLiteral("p")});
    manager->send(notice::DisplayOn{3});
    manager->send(notice::SleepPrevention{1, QStringLiteral("p")});
    EXPECT_TRUE(center.delivered().isEmpty());

    // A client posts as the logged-in user: the service's own permission does not matter.
    auto client = std::make_shared<AlwaysPostingClient>();
    manager->setXpcNotificationTarget(client->relay());
    // No time has passed since the sends without permission, so the ids that reach the client also
    // show that a notice stopped for lack of permission leaves no stamp.
    manager->send(notice::ExcessiveDrain{20, 8, QStringLiteral("p")});
    manager->send(notice::DisplayOn{3});
    manager->send(notice::SleepPrevention{1, QStringLiteral("p")});
    EXPECT_EQ(client->ids, (QStringList{QStringLiteral("excessive_drain"), QStringLiteral("display_on_extended"),
                                        QStringLiteral("sleep_prevention_active")}));
}

// The daily gate is kept in the preferences and so outlasts the manager that wrote it. After the
// send at 0 a new manager still refuses at 86399 seconds and accepts at 86400. Urgency and reason
// play no part in the gate: the later sends differ from the first in both and are measured against
// it all the same.
TEST_F(NoticeCatalogueTest, CalibrationRecommendedOnceADayAcrossRestarts) {
    manager->send(notice::CalibrationRecommended{true, QStringLiteral("Capacity drift")});
    EXPECT_EQ(last().content.title, QStringLiteral("Calibration Recommended (Urgent)"));
    EXPECT_EQ(last().content.body, QStringLiteral("Capacity drift"));
    EXPECT_EQ(last().content.level, InterruptionLevel::TimeSensitive);

    remake();
    scheduler.advance(86399s);
    manager->send(notice::CalibrationRecommended{false, QStringLiteral("Drift")});
    EXPECT_EQ(center.delivered().size(), 1);
    scheduler.advance(1s);
    manager->send(notice::CalibrationRecommended{false, QStringLiteral("Drift")});
    ASSERT_EQ(center.delivered().size(), 2);
    EXPECT_EQ(last().content.title, QStringLiteral("Calibration Recommended"));
    EXPECT_EQ(last().content.level, InterruptionLevel::Passive);
}

} // namespace
