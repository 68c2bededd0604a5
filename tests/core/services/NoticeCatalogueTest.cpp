#include "core/services/NotificationManager.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

class AlwaysPostingClient : public NoticeRelayTarget {
public:
    bool respondsToSendLocalNotification() const override { return true; }
    void sendLocalNotification(const QString& id, const QString&, const QString&, const QString&, int) override {
        ids << id;
    }
    QStringList ids;
};

class NoticeCatalogueTest : public ::testing::Test {
protected:
    NoticeCatalogueTest() { remake(); }

    // A new manager on the same stored preferences, as after a restart of the process.
    void remake() {
        manager.reset();
        manager.emplace(center, scheduler, QTimeZone::utc());
        manager->usePreferences(preferences);
    }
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
    std::optional<NotificationManager> manager;
};

TEST_F(NoticeCatalogueTest, SendersBuildTheirTexts) {
    const struct {
        std::function<void(NotificationManager&)> send;
        const char* id;
        QString title;
        QString body;
        InterruptionLevel level;
        QString category;
    } cases[] = {
        {[](auto& m) { m.sendLowBatteryNotice(20, 19); }, "low_battery_15", "Low Battery",
         "Battery at 19%. Please connect to power to preserve lifespan.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryBatteryAlert},
        {[](auto& m) { m.sendApproachingLowBatteryNotice(24, 20); }, "low_battery_approaching",
         "Battery Approaching Threshold", "Battery at 24%. Low battery threshold (20%) approaching soon.",
         InterruptionLevel::Passive, NotificationManager::categoryBatteryAlert},
        {[](auto& m) { m.sendPowerSourceNotice(QStringLiteral("Battery")); }, "power_change", "Power Source Changed",
         "Your Mac is now running on Battery.", InterruptionLevel::Passive, NotificationManager::categoryChargingEvent},
        {[](auto& m) { m.sendCalibrationOverrideAlert(80, QStringLiteral("macOS is calibrating")); },
         "calibration_override", "Battery Charging Beyond 80%",
         "macOS is calibrating. Brenmoralix will resume control once macOS finishes.", InterruptionLevel::TimeSensitive,
         NotificationManager::categoryBatteryAlert},
        {[](auto& m) { m.sendCalibrationPhaseNotice(CalibrationPhase::dischargingToLow); }, "cal_discharge",
         "Calibration: Unplug to Discharge",
         "Phase 2: Unplug your charger to let the battery discharge to 10%. Brenmoralix will notify you when to "
         "reconnect.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {[](auto& m) { m.sendCalibrationPhaseNotice(CalibrationPhase::completed); }, "cal_complete",
         "Calibration Complete", "BMS recalibrated. Battery health readings are now accurate.",
         InterruptionLevel::Passive, NotificationManager::categoryCalibration},
        {[](auto& m) { m.sendCalibrationThermalPauseNotice(QStringLiteral("Serious")); }, "cal_thermal_pause",
         "Calibration Paused — High Temperature",
         "Mac is running hot (Serious). Calibration will resume when temperature drops.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryCalibration},
        {[](auto& m) { m.sendSmartContextTravelNotice(std::nullopt); }, "smart_context_travel",
         "Charging to 100% for Travel",
         "Brenmoralix detected \"a travel event\" in your calendar and is allowing a full charge.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryBatteryAlert},
        {[](auto& m) { m.sendExcessiveDrainNotice(12.345, 8, QStringLiteral("Xcode")); }, "excessive_drain",
         "High Power Drain: 12.3W", "Xcode is consuming significant power. Typical idle drain is ~8.0W.",
         InterruptionLevel::TimeSensitive, NotificationManager::categoryPowerDrain},
        {[](auto& m) { m.sendDisplayOnNotice(3); }, "display_on_extended", "Display On for 3 Hours",
         "Your display has been continuously on for 3 hours. Dimming or briefly closing the lid can halve power draw.",
         InterruptionLevel::Passive, NotificationManager::categoryPowerDrain},
        {[](auto& m) { m.sendSleepPreventionNotice(0, QStringLiteral("zoom")); }, "sleep_prevention_active",
         "Sleep Prevented on Battery", "zoom is preventing your Mac from sleeping, draining battery.",
         InterruptionLevel::Passive, NotificationManager::categoryPowerDrain},
        {[](auto& m) { m.sendSleepPreventionNotice(2, QStringLiteral("zoom")); }, "sleep_prevention_active",
         "Sleep Prevented on Battery", "2 apps including zoom are preventing your Mac from sleeping, draining battery.",
         InterruptionLevel::Passive, NotificationManager::categoryPowerDrain},
    };
    for (const auto& c : cases) {
        remake(); // fresh stamps for every case
        c.send(*manager);
        ASSERT_FALSE(center.delivered().isEmpty()) << c.id;
        EXPECT_EQ(postedIds().last(), QString::fromUtf8(c.id));
        EXPECT_EQ(last().content.title, c.title) << c.id;
        EXPECT_EQ(last().content.body, c.body) << c.id;
        EXPECT_EQ(last().content.level, c.level) << c.id;
        EXPECT_EQ(last().content.categoryIdentifier, c.category) << c.id;
    }
}

TEST_F(NoticeCatalogueTest, LowBatteryHasOneCooldownPerFivePointBand) {
    manager->sendLowBatteryNotice(20, 19);
    manager->sendLowBatteryNotice(20, 18);
    manager->sendLowBatteryNotice(20, 14);
    EXPECT_EQ(postedIds(), (QStringList{QStringLiteral("low_battery_15"), QStringLiteral("low_battery_10")}));
}

TEST_F(NoticeCatalogueTest, SwitchedOffOrIdleNoticesSendNothingAndStampNothing) {
    manager->setLowBatteryAlertsEnabled(false);
    manager->sendLowBatteryNotice(20, 19);
    manager->sendApproachingLowBatteryNotice(24, 20);
    manager->sendCalibrationPhaseNotice(CalibrationPhase::idle);
    EXPECT_TRUE(center.delivered().isEmpty());

    manager->setLowBatteryAlertsEnabled(true);
    manager->sendLowBatteryNotice(20, 19);
    manager->sendApproachingLowBatteryNotice(24, 20);
    EXPECT_EQ(center.delivered().size(), 2);
}

TEST_F(NoticeCatalogueTest, DrainNoticesKeepTheirOwnLongerIntervals) {
    const struct {
        std::function<void(NotificationManager&)> send;
        std::chrono::seconds interval;
    } cases[] = {
        {[](auto& m) { m.sendExcessiveDrainNotice(20, 8, QStringLiteral("p")); }, 1800s},
        {[](auto& m) { m.sendDisplayOnNotice(4); }, 86400s},
        {[](auto& m) { m.sendSleepPreventionNotice(1, QStringLiteral("p")); }, 86400s},
    };
    for (const auto& c : cases) {
        remake();
        const qsizetype before = center.delivered().size();
        c.send(*manager);
        scheduler.advance(c.interval - 1s); // long past the 900 s cooldown
        c.send(*manager);
        EXPECT_EQ(center.delivered().size(), before + 1) << c.interval.count();
        scheduler.advance(1s);
        c.send(*manager);
        EXPECT_EQ(center.delivered().size(), before + 2) << c.interval.count();
    }
}

TEST_F(NoticeCatalogueTest, GatedNoticesNeedPermissionUnlessAClientPostsThem) {
    center.answerAuthorization(false);
    remake();
    ASSERT_FALSE(manager->isAuthorized());
    manager->sendExcessiveDrainNotice(20, 8, QStringLiteral("p"));
    manager->sendDisplayOnNotice(3);
    manager->sendSleepPreventionNotice(1, QStringLiteral("p"));
    EXPECT_TRUE(center.delivered().isEmpty());

    // A client posts as the logged-in user: the service's own permission does not matter.
    auto client = std::make_shared<AlwaysPostingClient>();
    manager->setXpcNotificationTarget(client);
    manager->sendExcessiveDrainNotice(20, 8, QStringLiteral("p"));
    manager->sendDisplayOnNotice(3);
    manager->sendSleepPreventionNotice(1, QStringLiteral("p"));
    EXPECT_EQ(client->ids, (QStringList{QStringLiteral("excessive_drain"), QStringLiteral("display_on_extended"),
                                        QStringLiteral("sleep_prevention_active")}));
}

TEST_F(NoticeCatalogueTest, CalibrationRecommendedOnceADayAcrossRestarts) {
    manager->sendCalibrationRecommendedNotice(true, QStringLiteral("Capacity drift"));
    EXPECT_EQ(last().content.title, QStringLiteral("Calibration Recommended (Urgent)"));
    EXPECT_EQ(last().content.body, QStringLiteral("Capacity drift"));
    EXPECT_EQ(last().content.level, InterruptionLevel::TimeSensitive);

    remake();
    scheduler.advance(86399s);
    manager->sendCalibrationRecommendedNotice(false, QStringLiteral("Drift"));
    EXPECT_EQ(center.delivered().size(), 1);
    scheduler.advance(1s);
    manager->sendCalibrationRecommendedNotice(false, QStringLiteral("Drift"));
    ASSERT_EQ(center.delivered().size(), 2);
    EXPECT_EQ(last().content.title, QStringLiteral("Calibration Recommended"));
    EXPECT_EQ(last().content.level, InterruptionLevel::Passive);
}

} // namespace
