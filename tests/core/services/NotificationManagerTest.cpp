/*
 * Covers how a notice travels once its text is built: to a client that posts notices, if one is
 * set and says it can, otherwise to the notification centre. Both routes share a cooldown per id,
 * but they stamp it at different moments, a relayed notice at once and a local one when the centre
 * reports success. The centre is a recording double that can refuse requests or hold back its
 * answers, and the clock is manual. The calibration reminder goes another way, as a pending
 * request with a calendar trigger.
 */
#include "core/services/NotificationManager.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/LogCapture.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace platform;
using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

// The relay fills this by position, and four fields in a row are strings, so a change of order
// would still compile. The level starts at -1, which is neither of the levels expected below, 0
// and 1.
struct Relayed {
    QString id, title, body, category;
    int level = -1;
};

// A client whose answer to postsNotices is fixed at construction; false plays one that is
// connected but cannot post. The relay points back to this object, which must outlive its use.
class FakeRelayTarget {
public:
    explicit FakeRelayTarget(bool responds) : responds_(responds) {}
    std::shared_ptr<NoticeRelayTarget> relay() {
        return std::make_shared<NoticeRelayTarget>(NoticeRelayTarget{
            .postsNotices = [this] { return responds_; },
            .postNotice =
                [this](const QString& id, const QString& title, const QString& body, const QString& category,
                       int level) {
                    relayed.append({id, title, body, category, level});
                },
        });
    }
    QList<Relayed> relayed;

private:
    bool responds_;
};

// The manual clock starts on Monday 2026-01-05 09:00 UTC; the manager reads local time in UTC.
class NotificationManagerTest : public ::testing::Test {
protected:
    // Called by each test and not by the fixture, because the manager asks for permission on
    // construction and a test may have to prepare the centre's answer first.
    NotificationManager& make() {
        manager.emplace(center, scheduler, QTimeZone::utc());
        manager->usePreferences(preferences);
        return *manager;
    }
    QStringList postedIds() const {
        QStringList ids;
        for (const Request& request : center.delivered())
            ids << request.identifier.left(request.identifier.size() - 36);
        return ids;
    }

    ManualScheduler scheduler;
    RecordingNotificationCenter center;
    MemoryPreferences preferences;
    std::optional<NotificationManager> manager;
};

TEST_F(NotificationManagerTest, AsksForPermissionOnceAtConstruction) {
    center.answerAuthorization(false, QStringLiteral("no session"));
    // Has to exist before make(), since the error is logged during construction.
    LogCapture log;
    NotificationManager& m = make();
    EXPECT_EQ(center.authorizationRequests(), 1);
    EXPECT_FALSE(m.isAuthorized());
    EXPECT_TRUE(log.contains(QStringLiteral("Notification authorization error: no session")));
}

TEST_F(NotificationManagerTest, LocalPostCarriesItsContentUnderIdAndUuid) {
    make().send(notice::Thermal{});

    ASSERT_EQ(center.delivered().size(), 1);
    const Request request = center.delivered()[0];
    // The UUID follows the id without a separator, in upper case and without braces. Its length is
    // 8 + 3 * 5 + 13 = 36, the number postedIds() cuts off.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^thermal_pause[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(request.identifier)
                    .hasMatch())
        << request.identifier.toStdString();
    EXPECT_EQ(request.content.title, QStringLiteral("Thermal Protection"));
    EXPECT_EQ(request.content.body, QStringLiteral("Charging paused until battery cools down."));
    EXPECT_EQ(request.content.level, InterruptionLevel::TimeSensitive);
    EXPECT_EQ(request.content.categoryIdentifier, NotificationManager::categoryThermal);
    EXPECT_TRUE(request.content.defaultSound);
    EXPECT_FALSE(request.trigger.has_value());
}

// The edge is inclusive: a repeat at 899 seconds is dropped, one at 900 goes out. The dropped send
// does not restart the wait.
TEST_F(NotificationManagerTest, CooldownIs900SecondsPerId) {
    NotificationManager& m = make();
    m.send(notice::Thermal{});
    m.send(notice::AdaptiveHeatProtection{}); // another id is independent
    scheduler.advance(899s);
    m.send(notice::Thermal{});
    EXPECT_EQ(postedIds(), (QStringList{QStringLiteral("thermal_pause"), QStringLiteral("adaptive_heat")}));

    scheduler.advance(1s);
    m.send(notice::Thermal{});
    EXPECT_EQ(postedIds().count(QStringLiteral("thermal_pause")), 2);
}

TEST_F(NotificationManagerTest, CooldownIgnoresWallClockChanges) {
    NotificationManager& m = make();
    m.send(notice::Thermal{});
    // The user sets the clock back a day, then forward a day: only elapsed time counts.
    scheduler.setWallNow(scheduler.wallNow() - 24h);
    scheduler.advance(900s);
    m.send(notice::Thermal{});
    scheduler.setWallNow(scheduler.wallNow() + 48h);
    m.send(notice::Thermal{});
    EXPECT_EQ(postedIds().count(QStringLiteral("thermal_pause")), 2);
}

TEST_F(NotificationManagerTest, RefusedPostIsLoggedNotStampedAndTriedAgain) {
    NotificationManager& m = make();
    center.refuseAdds(QStringLiteral("centre refused"));
    LogCapture log;
    m.send(notice::OverrideComplete{});
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to send notification 'override_done': centre refused")));

    // An empty reason ends the refusal. The repeat goes out with no time advanced, so the failed
    // attempt left no stamp.
    center.refuseAdds(QString());
    m.send(notice::OverrideComplete{});
    EXPECT_EQ(postedIds(), QStringList{QStringLiteral("override_done")});
}

TEST_F(NotificationManagerTest, StampIsTakenWhenTheCentreAnswers) {
    NotificationManager& m = make();
    center.holdAddCompletions(true);
    m.send(notice::OverrideComplete{});
    // Two sends before any answer give two posts; the third, after the answers, meets the stamp
    // and is dropped, so the count stays at two.
    m.send(notice::OverrideComplete{}); // before the answer: not yet stamped, posted again
    center.completeHeldAdds();
    center.holdAddCompletions(false);
    m.send(notice::OverrideComplete{});
    EXPECT_EQ(postedIds().count(QStringLiteral("override_done")), 2);
}

TEST_F(NotificationManagerTest, RelaysToAClientThatPostsAndStampsAtOnce) {
    NotificationManager& m = make();
    auto client = std::make_shared<FakeRelayTarget>(true);
    m.setXpcNotificationTarget(client->relay());

    m.send(notice::ChargingPaused{});
    m.send(notice::Thermal{});
    // Dropped although no answer was awaited: handing a notice to the client stamps it straight
    // away. Hence two relayed notices out of three sends.
    m.send(notice::ChargingPaused{});

    EXPECT_TRUE(center.delivered().isEmpty());
    ASSERT_EQ(client->relayed.size(), 2);
    EXPECT_EQ(client->relayed[0].id, QStringLiteral("charging_paused"));
    EXPECT_EQ(client->relayed[0].title, QStringLiteral("Charging Paused"));
    EXPECT_EQ(client->relayed[0].category, NotificationManager::categoryChargingEvent);
    EXPECT_EQ(client->relayed[0].level, 0);
    EXPECT_EQ(client->relayed[1].level, 1);
}

TEST_F(NotificationManagerTest, ClientWithoutTheCallbackGetsTheNoticePostedLocally) {
    NotificationManager& m = make();
    auto client = std::make_shared<FakeRelayTarget>(false);
    m.setXpcNotificationTarget(client->relay());
    center.refuseAdds(QStringLiteral("no desktop"));

    m.send(notice::ChargingResumed{});
    center.refuseAdds(QString());
    m.send(notice::ChargingResumed{}); // the refused one was not stamped

    EXPECT_TRUE(client->relayed.isEmpty());
    EXPECT_EQ(postedIds(), QStringList{QStringLiteral("charging_resumed")});
}

TEST_F(NotificationManagerTest, AfterTheLastClientLeavesTheServicePostsItself) {
    NotificationManager& m = make();
    auto client = std::make_shared<FakeRelayTarget>(true);
    m.setXpcNotificationTarget(client->relay());
    m.send(notice::DischargeUnsupported{});
    m.setXpcNotificationTarget(nullptr);
    // Uses another id than the relayed notice, so that the cooldown cannot interfere with the
    // change of route.
    m.send(notice::Thermal{});
    EXPECT_EQ(client->relayed.size(), 1);
    EXPECT_EQ(postedIds(), QStringList{QStringLiteral("thermal_pause")});
}

// The reminder has a fixed identifier without a UUID, which is why the second request replaces the
// first and one stays pending. Two months after 31 December would be 31 February, so the day is
// pulled back to the last of the month, 28 February 2026. The time of day stays 21:05, and the 42
// seconds are lost because the trigger goes down to minutes only.
TEST_F(NotificationManagerTest, CalibrationReminderReplacesThePendingOneAtTwoMonthsLater) {
    NotificationManager& m = make();
    const auto utc = [](int y, int mo, int d, int h, int mi) {
        return WallTime(std::chrono::milliseconds(
            QDateTime(QDate(y, mo, d), QTime(h, mi, 42), QTimeZone::utc()).toMSecsSinceEpoch()));
    };
    m.scheduleCalibrationReminder(utc(2026, 1, 2, 8, 15));
    m.scheduleCalibrationReminder(utc(2025, 12, 31, 21, 5)); // the end of February, already past

    const QList<Request> pending = center.pendingRequests();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].identifier, QStringLiteral("calibration_monthly_reminder"));
    EXPECT_EQ(pending[0].trigger, (CalendarTrigger{2026, 2, 28, 21, 5}));
    EXPECT_EQ(pending[0].content.title, QStringLiteral("Time to Calibrate Your Battery"));
    EXPECT_EQ(pending[0].content.level, InterruptionLevel::TimeSensitive);
    EXPECT_EQ(pending[0].content.categoryIdentifier, NotificationManager::categoryCalibration);

    m.cancelCalibrationReminder();
    EXPECT_TRUE(center.pendingRequests().isEmpty());
}

} // namespace
