/*
 * Checks when NotificationManager lets the weekly report out and what its body says. The fixture
 * moves a manual wall clock to chosen times, offers a report through send, and reads the result
 * from the recording center and the preferences. A report carries a function that supplies the
 * history, which lets a test count how often the history is read.
 */
#include "core/services/NotificationManager.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/HistoryFixtures.h"
#include "tests/core/services/LogCapture.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::notifications;
using namespace std::chrono_literals;

namespace {

const QString kFirstSentence = QStringLiteral("Brenmoralix protected your battery this week.");

// The manual clock starts on Monday 2026-01-05 09:00 UTC; the report reads local time in UTC.
class WeeklyReportTest : public ::testing::Test {
protected:
    WeeklyReportTest() { manager.usePreferences(preferences); }

    // Sets the wall clock to the first Sunday after the starting Monday. Calls may go back in
    // time, as the step tables do from 11:00 to 8:00.
    void setSundayTime(int hour, int minute) {
        const QDateTime sunday(QDate(2026, 1, 11), QTime(hour, minute), QTimeZone::utc());
        scheduler.setWallNow(WallTime(std::chrono::milliseconds(sunday.toMSecsSinceEpoch())));
    }
    qsizetype reports() const { return center.delivered().size(); }
    // The lambda holds its own copy of the history, so the report does not depend on how long the
    // caller's list lives.
    static notice::WeeklyReport reportOver(const QList<KXHistorySnapshot>& history) {
        return {[history] { return history; }};
    }

    ManualScheduler scheduler;
    RecordingNotificationCenter center;
    MemoryPreferences preferences;
    // Declared last, so the center, scheduler and preferences it works with are built before it
    // and destroyed after it.
    NotificationManager manager{center, scheduler, QTimeZone::utc()};
};

TEST_F(WeeklyReportTest, GoesOutOnSundayMorningOnceInSixDays) {
    const struct {
        int hour, minute;
        qsizetype reportsAfter;
    } steps[] = {{7, 59, 0}, {11, 0, 0}, {8, 0, 1}, {9, 0, 1}};
    // The refused times come first: once a report is out, the six-day wait would hold back the
    // later steps and hide whether the hour was checked. 8:00 is inside the window and 11:00 is
    // already outside.
    for (const auto& step : steps) {
        setSundayTime(step.hour, step.minute);
        manager.send(notice::WeeklyReport{});
        EXPECT_EQ(reports(), step.reportsAfter) << step.hour << ":" << step.minute;
        if (step.reportsAfter == 0) {
            // A refused offer must not store a date, or it would start the wait without a report
            // having gone out.
            EXPECT_FALSE(preferences.dateValue(NotificationManager::weeklyReportLastSentKey));
        }
    }
    const Request report = center.delivered().first();
    EXPECT_EQ(report.content.title, QStringLiteral("Weekly Battery Report"));
    EXPECT_EQ(report.content.body, kFirstSentence);
    EXPECT_EQ(report.content.level, InterruptionLevel::Passive);
    EXPECT_EQ(report.content.categoryIdentifier, NotificationManager::categoryWeeklyReport);
    // The report went out in the 8:00 step and the clock now stands at 9:00.
    EXPECT_EQ(preferences.dateValue(NotificationManager::weeklyReportLastSentKey),
              scheduler.wallNow() - std::chrono::hours(1));

    // The next Sunday morning is seven days later: due again (the cooldown has long passed too).
    scheduler.advance(7 * 24h);
    scheduler.setWallNow(scheduler.wallNow() - 30min); // 08:30 on the next Sunday
    manager.send(notice::WeeklyReport{});
    EXPECT_EQ(reports(), 2);
}

// Offered every minute and sent once a week: the history is read only once the gates let it through.
TEST_F(WeeklyReportTest, ReadsTheHistoryOnlyWhenItGoesOut) {
    int reads = 0;
    const notice::WeeklyReport report{[&reads] {
        ++reads;
        return QList<KXHistorySnapshot>{historySample(0, 90, 90, true)};
    }};
    const struct {
        int hour, minute;
        int readsAfter;
    } steps[] = {{7, 59, 0}, {11, 0, 0}, {8, 0, 1}, {9, 0, 1}};
    // The clock shows 09:00, an hour that would do on a Sunday, so the weekday alone stops this
    // one.
    manager.send(report); // a Monday
    EXPECT_EQ(reads, 0);
    for (const auto& step : steps) {
        setSundayTime(step.hour, step.minute);
        manager.send(report);
        EXPECT_EQ(reads, step.readsAfter) << step.hour << ":" << step.minute;
    }
    EXPECT_EQ(reports(), 1);
}

TEST_F(WeeklyReportTest, BodyCountsCyclesSavedAndHeatEventsInTheNewest168Samples) {
    // 35 charging samples above 82 % and 4 hot ones among the newest 168; older samples do not count.
    QList<KXHistorySnapshot> history;
    // Were these 40 counted, they would add 40 heat events and 40 high-charge samples.
    for (int i = 0; i < 40; ++i)
        history.append(historySample(i, 95, 90, true, QStringLiteral("Critical")));
    for (int i = 0; i < 168; ++i) {
        const bool highCharge = i < 35;
        const QString thermal = i < 2   ? QStringLiteral("Serious")
                                : i < 4 ? QStringLiteral("Critical")
                                        : QStringLiteral("Fair");
        // 82 sits on the limit and does not count as a high charge; 83 does. Fair is not a heat
        // event.
        history.append(historySample(100 + i, highCharge ? 83 : 82, 90, true, thermal));
    }
    // The last minute of the window.
    setSundayTime(10, 59);
    manager.send(reportOver(history));
    ASSERT_EQ(reports(), 1);
    // 35 high-charge samples give 3 cycles and the nine in the next test give none, which fits one
    // cycle for ten samples, rounded down.
    EXPECT_EQ(center.delivered().last().content.body,
              kFirstSentence + QStringLiteral(" Estimated 3 charge cycles saved. Heat events reduced: 4."));
}

TEST_F(WeeklyReportTest, FewHighChargeSamplesAndNoHeatGiveTheFirstSentenceAlone) {
    QList<KXHistorySnapshot> history;
    for (int i = 0; i < 9; ++i)
        history.append(historySample(i, 90, 90, true));
    // A tenth sample at 90 %, but not charging, so it must not complete a cycle.
    history.append(historySample(10, 90, 90, false));
    setSundayTime(8, 0);
    manager.send(reportOver(history));
    ASSERT_EQ(reports(), 1);
    EXPECT_EQ(center.delivered().last().content.body, kFirstSentence);
}

} // namespace
