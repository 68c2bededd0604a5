#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/core/services/LogCapture.h"
#include "tests/platform/calendar/CalendarFixtures.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using platform::WallTime;
using platform::calendar::AuthorizationStatus;
using platform::calendar::CalendarLocation;
using platform::calendar::Event;
using platform::calendar::ICalendarFolderStore;

using calendar_fixtures::utc;
using calendar_fixtures::vevent;

class CalendarFolderTest : public ::testing::Test {
protected:
    CalendarFolderTest() : location_(CalendarLocation::forCurrentUser()) {}

    void write(const QString& relative, const QByteArray& contents) {
        const QString path = QDir(location_.eventsDir).filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    void allow() { ASSERT_TRUE(store().requestFullAccess().granted); }
    ICalendarFolderStore& store() {
        if (!store_)
            store_ = std::make_unique<ICalendarFolderStore>(location_, QTimeZone("Europe/Berlin"), scheduler_);
        return *store_;
    }
    std::vector<QString> titles(WallTime from, WallTime to) {
        std::vector<QString> found;
        for (const Event& event : store().events(from, to).value_or(std::vector<Event>{}))
            found.push_back(event.title.value_or(QStringLiteral("?")));
        return found;
    }

    testsupport::TestRoot root_;
    platform::ManualScheduler scheduler_;
    CalendarLocation location_;
    std::unique_ptr<ICalendarFolderStore> store_;
};

TEST_F(CalendarFolderTest, AccessFollowsTheStandInPreference) {
    EXPECT_EQ(store().authorizationStatus(), AuthorizationStatus::notDetermined);
    write(QStringLiteral("work/a.ics"), vevent("UID:a\r\nDTSTART:20260106T070000Z\r\nSUMMARY:Flight\r\n"));
    EXPECT_FALSE(store().events(utc(2026, 1, 1, 0), utc(2026, 2, 1, 0)).has_value()) << "nothing without access";

    EXPECT_TRUE(store().requestFullAccess().granted);
    EXPECT_EQ(store().authorizationStatus(), AuthorizationStatus::fullAccess);
    EXPECT_EQ(store().events(utc(2026, 1, 1, 0), utc(2026, 2, 1, 0))->size(), 1u);

    // A test (or the user, elsewhere) withdraws access: the next question sees it.
    platform::FilePreferences answer(location_.accessPreferencesFile, scheduler_);
    answer.setString(ICalendarFolderStore::kAuthorizationStatusKey, QStringLiteral("denied"));
    EXPECT_EQ(store().authorizationStatus(), AuthorizationStatus::denied);
    EXPECT_FALSE(store().requestFullAccess().granted) << "a denial is not asked again";
    EXPECT_FALSE(store().events(utc(2026, 1, 1, 0), utc(2026, 2, 1, 0)).has_value());
}

TEST_F(CalendarFolderTest, ReadsEventsOfEveryCalendarInTheWindowInStartOrder) {
    allow();
    write(QStringLiteral("work/late.ics"),
          vevent("UID:late\r\nDTSTART:20260106T150000Z\r\nDTEND:20260106T160000Z\r\nSUMMARY:Review\r\n"));
    write(QStringLiteral("home/early.ics"), vevent("UID:early\r\nDTSTART;TZID=Europe/Berlin:20260106T080000\r\n"
                                                   "DURATION:PT2H\r\nSUMMARY:Flight to Lisbon\r\n"
                                                   "LOCATION:BER Terminal 1\r\nDESCRIPTION:Gate B12\r\n"));
    write(QStringLiteral("top.ics"), vevent("UID:top\r\nDTSTART:20260107T090000\r\nSUMMARY:Floating\r\n"));
    write(QStringLiteral("outside.ics"), vevent("UID:out\r\nDTSTART:20260110T090000Z\r\nSUMMARY:Later\r\n"));
    write(QStringLiteral("notes.txt"), "not a calendar file");

    const std::vector<Event> events = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)).value();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].identifier, QStringLiteral("early"));
    EXPECT_EQ(events[0].calendarIdentifier, QStringLiteral("home"));
    EXPECT_EQ(events[0].start, utc(2026, 1, 6, 7)) << "08:00 in Berlin is 07:00 UTC in winter";
    EXPECT_EQ(events[0].end, utc(2026, 1, 6, 9));
    EXPECT_EQ(events[0].location, QStringLiteral("BER Terminal 1"));
    EXPECT_EQ(events[0].notes, QStringLiteral("Gate B12"));
    EXPECT_EQ(events[1].title, QStringLiteral("Review"));
    EXPECT_EQ(events[1].calendarIdentifier, QStringLiteral("work"));
    EXPECT_EQ(events[2].start, utc(2026, 1, 7, 8)) << "a floating time is read in the user's zone";
    EXPECT_EQ(events[2].calendarIdentifier, ICalendarFolderStore::kDefaultCalendar);
    EXPECT_EQ(events[2].end, events[2].start) << "without an end or a duration an event ends as it starts";
    EXPECT_FALSE(events[2].location.has_value());
}

TEST_F(CalendarFolderTest, AnEventAlreadyUnderWayCountsAndOneThatEndedDoesNot) {
    allow();
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T060000Z\r\nDTEND:20260106T100000Z\r\n"
                                          "SUMMARY:Conference\r\n"));
    write(QStringLiteral("b.ics"), vevent("UID:b\r\nDTSTART:20260106T060000Z\r\nDTEND:20260106T070000Z\r\n"
                                          "SUMMARY:Breakfast\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 8), utc(2026, 1, 7, 8)), std::vector<QString>{QStringLiteral("Conference")});
}

TEST_F(CalendarFolderTest, RecurringEventsAreExpandedAcrossTheDaylightSavingChange) {
    allow();
    // Weekly at 07:00 Berlin time; Berlin moves to summer time on 29 March 2026.
    write(QStringLiteral("weekly.ics"), vevent("UID:w\r\nDTSTART;TZID=Europe/Berlin:20260301T070000\r\n"
                                               "DTEND;TZID=Europe/Berlin:20260301T080000\r\n"
                                               "RRULE:FREQ=WEEKLY\r\nEXDATE;TZID=Europe/Berlin:20260315T070000\r\n"
                                               "SUMMARY:Trip\r\n"));
    const std::vector<Event> events = store().events(utc(2026, 3, 7, 0), utc(2026, 4, 6, 0)).value();
    std::vector<WallTime> starts;
    for (const Event& event : events)
        starts.push_back(event.start);
    EXPECT_EQ(starts,
              (std::vector<WallTime>{utc(2026, 3, 8, 6), utc(2026, 3, 22, 6), utc(2026, 3, 29, 5), utc(2026, 4, 5, 5)}))
        << "07:00 local each week, the excluded 15 March left out";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].identifier, QStringLiteral("w/20260308T060000Z")) << "each occurrence has its own id";
    EXPECT_EQ(events[0].end, utc(2026, 3, 8, 7));
}

TEST_F(CalendarFolderTest, ALongSeriesIsReadNearTheWindowAndAMovedOccurrenceReplacesItsOriginal) {
    allow();
    write(QStringLiteral("daily.ics"),
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
          "BEGIN:VEVENT\r\nUID:d\r\nDTSTART:20200101T090000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:d\r\nRECURRENCE-ID:20260106T090000Z\r\nDTSTART:20260106T150000Z\r\n"
          "SUMMARY:Standup moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    const std::vector<Event> events = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)).value();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, QStringLiteral("Standup moved"));
    EXPECT_EQ(events[0].start, utc(2026, 1, 6, 15));
    EXPECT_EQ(events[0].identifier, QStringLiteral("d/20260106T090000Z")) << "a moved occurrence keeps its name";
    EXPECT_EQ(events[1].title, QStringLiteral("Standup"));
    EXPECT_EQ(events[1].start, utc(2026, 1, 7, 9));
}

TEST_F(CalendarFolderTest, MalformedFilesAreSkippedWithOneLogLineAndTheOthersStillCount) {
    allow();
    write(QStringLiteral("good.ics"), vevent("UID:g\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Flight\r\n"));
    write(QStringLiteral("truncated.ics"), vevent("UID:t\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Flight\r\n").left(70));
    write(QStringLiteral("latin1.ics"), vevent("UID:l\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Caf\xe9\r\n"));
    write(QStringLiteral("huge.ics"),
          vevent("UID:h\r\nDTSTART:20260106T090000Z\r\nDESCRIPTION:" + QByteArray(10 * 1024 * 1024, 'x') + "\r\n"));
    write(QStringLiteral("nostart.ics"), vevent("UID:n\r\nSUMMARY:Flight\r\n"));
    write(QStringLiteral("garbage.ics"), "\x00\x01 binary");

    LogCapture log;
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), std::vector<QString>{QStringLiteral("Flight")});
    for (const char* name : {"truncated.ics", "latin1.ics", "huge.ics", "nostart.ics", "garbage.ics"})
        EXPECT_EQ(log.captured().filter(QString::fromLatin1(name)).size(), 1) << name;

    // Read again, unchanged: no new lines. Mended: it is read again and counts.
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)).size(), 1u);
    EXPECT_EQ(log.captured().filter(QStringLiteral("nostart.ics")).size(), 1);
    write(QStringLiteral("nostart.ics"), vevent("UID:n\r\nDTSTART:20260106T100000Z\r\nSUMMARY:Fixed now\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)),
              (std::vector<QString>{QStringLiteral("Flight"), QStringLiteral("Fixed now")}));
}

TEST_F(CalendarFolderTest, ADeletedFileLeavesTheCalendar) {
    allow();
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Flight\r\n"));
    EXPECT_EQ(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0))->size(), 1u);
    QFile::remove(QDir(location_.eventsDir).filePath(QStringLiteral("a.ics")));
    EXPECT_EQ(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), std::vector<Event>{}) << "read, and empty";
    QDir(location_.eventsDir).removeRecursively();
    EXPECT_FALSE(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)).has_value()) << "no calendar to read";
}

TEST_F(CalendarFolderTest, AnAllDayEventLastsItsLocalDay) {
    allow();
    write(QStringLiteral("holiday.ics"), vevent("UID:h\r\nDTSTART;VALUE=DATE:20260107\r\nSUMMARY:Holiday\r\n"));
    const std::vector<Event> events = store().events(utc(2026, 1, 7, 12), utc(2026, 1, 8, 0)).value();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start, utc(2026, 1, 6, 23)) << "midnight in Berlin";
    EXPECT_EQ(events[0].end, utc(2026, 1, 7, 23));
}

} // namespace
