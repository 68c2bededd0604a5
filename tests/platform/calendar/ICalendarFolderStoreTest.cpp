#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"
#include "tests/core/services/LogCapture.h"
#include "tests/platform/calendar/CalendarFixtures.h"
#include "tests/support/TestRoot.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono;
using platform::WallTime;
using platform::calendar::AuthorizationStatus;
using platform::calendar::CalendarLocation;
using platform::calendar::Event;
using platform::calendar::EventsRead;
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
        for (const Event& event : store().events(from, to).value_or(EventsRead{}).events)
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
    EXPECT_EQ(store().events(utc(2026, 1, 1, 0), utc(2026, 2, 1, 0))->events.size(), 1u);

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

    const std::vector<Event> events = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)).value().events;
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
    const std::vector<Event> events = store().events(utc(2026, 3, 7, 0), utc(2026, 4, 6, 0)).value().events;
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
    const std::vector<Event> events = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)).value().events;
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
    EXPECT_EQ(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0))->events.size(), 1u);
    QFile::remove(QDir(location_.eventsDir).filePath(QStringLiteral("a.ics")));
    EXPECT_EQ(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), EventsRead{}) << "read, and empty";
    QDir(location_.eventsDir).removeRecursively();
    EXPECT_FALSE(store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)).has_value()) << "no calendar to read";
}

TEST_F(CalendarFolderTest, AnAllDayEventLastsItsLocalDay) {
    allow();
    write(QStringLiteral("holiday.ics"), vevent("UID:h\r\nDTSTART;VALUE=DATE:20260107\r\nSUMMARY:Holiday\r\n"));
    const std::vector<Event> events = store().events(utc(2026, 1, 7, 12), utc(2026, 1, 8, 0)).value().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start, utc(2026, 1, 6, 23)) << "midnight in Berlin";
    EXPECT_EQ(events[0].end, utc(2026, 1, 7, 23));
}

// Events that will not take place are no candidates: a cancelled event or occurrence, and an event
// the user declined where the file says so (the attendee named as the calendar's account, or the
// only attendee of an answered invitation). Someone else's refusal changes nothing.
TEST_F(CalendarFolderTest, CancelledAndDeclinedEventsAreNotListed) {
    allow();
    write(QStringLiteral("cancelled.ics"),
          vevent("UID:c\r\nDTSTART:20260106T090000Z\r\nSTATUS:CANCELLED\r\nSUMMARY:Trip to Oslo\r\n"));
    write(QStringLiteral("answered.ics"), vevent("UID:d\r\nDTSTART:20260106T100000Z\r\nSUMMARY:Conference\r\n"
                                                 "ATTENDEE;PARTSTAT=DECLINED:mailto:ada@example.com\r\n"));
    write(QStringLiteral("ada@example.com/team.ics"),
          vevent("UID:t\r\nDTSTART:20260106T110000Z\r\nSUMMARY:Hotel night\r\n"
                 "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
                 "ATTENDEE;PARTSTAT=DECLINED:MAILTO:Ada@Example.com\r\n"));
    write(QStringLiteral("ada@example.com/others.ics"),
          vevent("UID:o\r\nDTSTART:20260106T120000Z\r\nSUMMARY:Flight\r\nSTATUS:CONFIRMED\r\n"
                 "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ada@example.com\r\n"
                 "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.com\r\n"));
    write(QStringLiteral("daily.ics"),
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
          "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:20260105T080000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Trip\r\nEND:"
          "VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20260106T080000Z\r\nDTSTART:20260106T080000Z\r\n"
          "STATUS:CANCELLED\r\nSUMMARY:Trip\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    const std::optional<EventsRead> read = store().events(utc(2026, 1, 5, 0), utc(2026, 1, 8, 0));
    ASSERT_TRUE(read);
    std::vector<QString> identifiers;
    for (const Event& event : read->events)
        identifiers.push_back(event.identifier.value_or(QString()));
    EXPECT_EQ(identifiers, (std::vector<QString>{QStringLiteral("s/20260105T080000Z"), QStringLiteral("o"),
                                                 QStringLiteral("s/20260107T080000Z")}));
    EXPECT_TRUE(read->complete());
}

// A calendar exported whole (10,000 events, about 2 MB) kept where Evolution keeps its local
// calendar is read; what stays in memory after the read is only what the next reads can ask for.
TEST_F(CalendarFolderTest, ALargeDesktopCalendarIsReadAndOnlyWhatCanStillComeIsKept) {
#ifdef __SANITIZE_ADDRESS__
    // The address checks of the string functions that libical calls scan the rest of the 2 MB
    // buffer on every call, which stretches the read past the processor-time bound a file has; the
    // plain build reads the export within it.
    GTEST_SKIP() << "a read of this size is measured in the plain build";
#endif
    allow();
    QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    const qint64 first = QDateTime(QDate(2024, 1, 1), QTime(9, 0), QTimeZone::utc()).toSecsSinceEpoch();
    for (int n = 0; n < 10000; ++n) {
        const QByteArray start = QDateTime::fromSecsSinceEpoch(first + qint64(n) * 7200, QTimeZone::utc())
                                     .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                                     .toLatin1();
        calendar += "BEGIN:VEVENT\r\nUID:e" + QByteArray::number(n) + "\r\nDTSTART:" + start +
                    "\r\nDURATION:PT1H\r\nSUMMARY:Meeting " + QByteArray::number(n) +
                    "\r\nLOCATION:Room 4\r\nDESCRIPTION:" + QByteArray(120, 'n') + "\r\nEND:VEVENT\r\n";
    }
    calendar += "END:VCALENDAR\r\n";
    ASSERT_GT(calendar.size(), 2 * 1000 * 1000);
    const QString evolution = location_.calendarFiles.at(0).path;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(evolution).absolutePath()));
    QFile file(evolution);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(calendar);
    file.close();

    // The last 48 hours of the export: 24 events, 2 hours apart.
    const WallTime last = WallTime(seconds(first + 9999 * 7200));
    const std::optional<EventsRead> read = store().events(last - hours(47), last + hours(1));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->complete());
    ASSERT_EQ(read->events.size(), 24u);
    EXPECT_EQ(read->events.back().title, QStringLiteral("Meeting 9999"));
    EXPECT_EQ(read->events.back().calendarIdentifier, QStringLiteral("evolution"));
    EXPECT_EQ(store().keptEventCount(), 24u) << "the events that have ended are not kept";
    EXPECT_EQ(store().events(last - hours(47), last + hours(1)), read) << "read again from what was kept";
    EXPECT_EQ(store().events(last - hours(71), last + hours(1))->events.size(), 36u)
        << "an earlier window reads the file again";
}

// KOrganizer's standard calendar is read too; each calendar's place is a setting, and an empty one
// leaves that calendar out.
TEST_F(CalendarFolderTest, TheDesktopsCalendarFilesAreReadFromTheirSettings) {
    allow();
    const auto place = [](const QString& path, const QByteArray& contents) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    };
    const QString korganizer = location_.calendarFiles.at(1).path;
    EXPECT_TRUE(korganizer.endsWith(QStringLiteral("/.local/share/korganizer/std.ics"))) << korganizer.toStdString();
    place(korganizer, vevent("UID:k\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Flight\r\n"));
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T100000Z\r\nSUMMARY:Review\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)),
              (std::vector<QString>{QStringLiteral("Flight"), QStringLiteral("Review")}));

    const QString moved = root_.filePath(QStringLiteral("elsewhere/evolution.ics"));
    place(moved, vevent("UID:e\r\nDTSTART:20260106T080000Z\r\nSUMMARY:Hotel\r\n"));
    platform::FilePreferences settings(platform::paths::Domain::User, QString(platform::preferenceDomains::application),
                                       scheduler_);
    ASSERT_TRUE(settings.setString(CalendarLocation::kEvolutionCalendarKey, moved));
    ASSERT_TRUE(settings.setString(CalendarLocation::kKOrganizerCalendarKey, QString()));
    location_ = CalendarLocation::forCurrentUser();
    store_.reset();
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)),
              (std::vector<QString>{QStringLiteral("Hotel"), QStringLiteral("Review")}));
}

// One damaged event costs that event only; the file then counts as not wholly read.
TEST_F(CalendarFolderTest, ADamagedEventIsLeftOutAndTheRestOfItsFileRead) {
    allow();
    QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int n = 0; n < 5; ++n)
        calendar += "BEGIN:VEVENT\r\nUID:e" + QByteArray::number(n) + "\r\nDTSTART:20260106T0" + QByteArray::number(n) +
                    "0000Z\r\n" + (n == 2 ? "DTEND:not-a-date\r\n" : "") + "SUMMARY:Trip " + QByteArray::number(n) +
                    "\r\nEND:VEVENT\r\n";
    calendar += "END:VCALENDAR\r\n";
    write(QStringLiteral("work.ics"), calendar);
    LogCapture log;
    const std::optional<EventsRead> read = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0));
    ASSERT_TRUE(read);
    std::vector<QString> found;
    for (const Event& event : read->events)
        found.push_back(event.title.value_or(QString()));
    EXPECT_EQ(found, (std::vector<QString>{QStringLiteral("Trip 0"), QStringLiteral("Trip 1"), QStringLiteral("Trip 3"),
                                           QStringLiteral("Trip 4")}));
    EXPECT_EQ(read->filesNotRead, 1);
    ASSERT_EQ(log.captured().filter(QStringLiteral("work.ics")).size(), 1);
    EXPECT_TRUE(log.captured().filter(QStringLiteral("work.ics")).first().contains(QStringLiteral("e2")));
}

// Dates centuries away (a slip of the keyboard, a damaged file) are read as lying far outside any
// window, whatever the form of the time: the file's other events still count, and an event that
// ends in such a year is under way now.
TEST_F(CalendarFolderTest, DatesCenturiesAwayLieOutsideEveryWindow) {
    allow();
    QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (const QByteArray& body :
         {QByteArray("UID:old\r\nDTSTART:10130101T090000Z\r\nDTEND:10130101T100000Z\r\nSUMMARY:Old\r\n"),
          QByteArray("UID:floating\r\nDTSTART:08540101T080000\r\nDURATION:PT2H\r\nSUMMARY:Floating\r\n"),
          QByteArray("UID:zoned\r\nDTSTART;TZID=Europe/Berlin:99990101T080000\r\nSUMMARY:Far\r\n"),
          QByteArray("UID:s\r\nDTSTART:20251201T090000Z\r\nRRULE:FREQ=DAILY;INTERVAL=3\r\nSUMMARY:Series\r\n"),
          QByteArray("UID:s\r\nRECURRENCE-ID:10130054T090015Z\r\nDTSTART:20260109T150000Z\r\n"
                     "STATUS:CANCELLED\r\n"),
          QByteArray("UID:long\r\nDTSTART:20260106T090000Z\r\nDTEND:99991231T000000Z\r\nSUMMARY:Long\r\n")})
        calendar += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    calendar += "END:VCALENDAR\r\n";
    write(QStringLiteral("far.ics"), calendar);
    EXPECT_EQ(titles(utc(2026, 1, 9, 0), utc(2026, 1, 10, 0)),
              (std::vector<QString>{QStringLiteral("Long"), QStringLiteral("Series")}));
}

// Extra dates count as occurrences as the rule's do: a series whose start is past but whose extra
// date is tomorrow lists tomorrow's; an excluded date is left out; a period keeps its own length.
TEST_F(CalendarFolderTest, ExtraDatesOfASeriesAreListed) {
    allow();
    write(QStringLiteral("rdate.ics"),
          vevent("UID:r\r\nDTSTART:20251201T090000Z\r\nDTEND:20251201T100000Z\r\nSUMMARY:Flight\r\n"
                 "RDATE:20260107T090000Z,20260108T090000Z\r\nEXDATE:20260108T090000Z\r\n"
                 "RDATE;VALUE=PERIOD:20260109T060000Z/20260109T120000Z\r\n"
                 "RDATE;TZID=Europe/Berlin:20260110T090000\r\n"));
    write(QStringLiteral("both.ics"), vevent("UID:b\r\nDTSTART:20260107T070000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"
                                             "RDATE:20260110T070000Z\r\nSUMMARY:Trip\r\n"));
    const std::vector<Event> events = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 11, 0)).value().events;
    std::vector<std::pair<QString, WallTime>> found;
    for (const Event& event : events)
        found.emplace_back(event.identifier.value_or(QString()), event.start);
    EXPECT_EQ(found, (std::vector<std::pair<QString, WallTime>>{
                         {QStringLiteral("b/20260107T070000Z"), utc(2026, 1, 7, 7)},
                         {QStringLiteral("r/20260107T090000Z"), utc(2026, 1, 7, 9)},
                         {QStringLiteral("b/20260108T070000Z"), utc(2026, 1, 8, 7)},
                         {QStringLiteral("r/20260109T060000Z"), utc(2026, 1, 9, 6)},
                         {QStringLiteral("b/20260110T070000Z"), utc(2026, 1, 10, 7)},
                         {QStringLiteral("r/20260110T080000Z"), utc(2026, 1, 10, 8)},
                     }));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[1].end, utc(2026, 1, 7, 10)) << "the series' own length";
    EXPECT_EQ(events[3].end, utc(2026, 1, 9, 12)) << "the period's length";
}

// A hostile file costs a bounded read: a rule that libical would search for years, or more
// occurrences in the window than anyone keeps, skips that file with one log line while the others
// are read; the read says a file was not read; and a later read, in a fresh process too, passes
// over the file at once until it changes.
TEST_F(CalendarFolderTest, AHostileFileIsSkippedWithinItsBoundsAndRememberedUntilItChanges) {
    allow();
    write(QStringLiteral("good.ics"), vevent("UID:g\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Flight\r\n"));
    write(QStringLiteral("endless.ics"), vevent("UID:x\r\nDTSTART:20260101T000000Z\r\n"
                                                "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\nSUMMARY:x\r\n"));
    QByteArray crowded = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int n = 0; n < 3; ++n)
        crowded += "BEGIN:VEVENT\r\nUID:m" + QByteArray::number(n) +
                   "\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Tick\r\nEND:VEVENT\r\n";
    write(QStringLiteral("crowded.ics"), crowded + "END:VCALENDAR\r\n");

    const auto readWindow = [&] { return store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)); };
    {
        LogCapture log;
        const std::optional<EventsRead> read = readWindow();
        ASSERT_TRUE(read);
        ASSERT_EQ(read->events.size(), 1u);
        EXPECT_EQ(read->events[0].title, QStringLiteral("Flight"));
        EXPECT_EQ(read->filesNotRead, 2);
        for (const char* name : {"endless.ics", "crowded.ics"}) {
            const QStringList lines = log.captured().filter(QString::fromLatin1(name));
            ASSERT_EQ(lines.size(), 1) << name;
            EXPECT_TRUE(lines[0].contains(QStringLiteral("skipped"))) << lines[0].toStdString();
        }
        EXPECT_EQ(readWindow()->filesNotRead, 2) << "still not read";
        EXPECT_EQ(log.captured().filter(QStringLiteral("endless.ics")).size(), 1) << "no new line in this process";
    }
    {
        store_.reset(); // as the next run of the agent
        LogCapture log;
        EXPECT_EQ(readWindow()->filesNotRead, 2);
        EXPECT_TRUE(log.contains(QStringLiteral("endless.ics skipped: it was skipped before and has not changed")));
        EXPECT_FALSE(log.contains(QStringLiteral("bounded time"))) << "the rule is not looked at again";
    }
    write(QStringLiteral("endless.ics"), vevent("UID:x\r\nDTSTART:20260107T000000Z\r\nSUMMARY:Trip\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)),
              (std::vector<QString>{QStringLiteral("Flight"), QStringLiteral("Trip")}));
}

// Texts of any length are kept to a sane length per occurrence; and the events of one read together
// fill a bounded answer: a file that would take it past its bound is counted as not read this time,
// but not remembered as skipped, since the bound was met with the other files' events.
TEST_F(CalendarFolderTest, TheTextsOfAnOccurrenceAndTheBytesOfARead) {
#ifdef __SANITIZE_ADDRESS__
    // As with the large export above: under the address checks libical's string calls scan the rest
    // of a megabyte of text on every call, which takes the read past a file's processor-time bound.
    GTEST_SKIP() << "reads of this size are measured in the plain build";
#endif
    allow();
    const QByteArray huge(330 * 1024, 'h');
    write(QStringLiteral("long.ics"), vevent("UID:l\r\nDTSTART:20260106T090000Z\r\nSUMMARY:" + huge +
                                             "\r\nLOCATION:" + huge + "\r\nDESCRIPTION:" + huge + "\r\n"));
    std::optional<EventsRead> read = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->events.size(), 1u);
    const Event& event = read->events.front();
    EXPECT_TRUE(event.title->startsWith(QStringLiteral("hhhh")));
    EXPECT_LE(event.title->size(), 1024);
    EXPECT_LE(event.location->size(), 1024);
    EXPECT_LE(event.notes->size(), 4096);
    ASSERT_TRUE(QFile::remove(QDir(location_.eventsDir).filePath(QStringLiteral("long.ics"))));

    // Three files of 120 events with 3 KiB of notes each: any two fit a read's answer, all three not.
    const QByteArray notes(3 * 1024, 'n');
    for (const char* name : {"a", "b", "c"}) {
        QByteArray calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
        for (int n = 0; n < 120; ++n)
            calendar += "BEGIN:VEVENT\r\nUID:" + QByteArray(name) + QByteArray::number(n) +
                        "\r\nDTSTART:" + QString::asprintf("20260106T%02d%02d00Z", 6 + n / 60, n % 60).toLatin1() +
                        "\r\nDESCRIPTION:" + notes + "\r\nEND:VEVENT\r\n";
        write(QString::fromLatin1(name) + QStringLiteral(".ics"), calendar + "END:VCALENDAR\r\n");
    }
    read = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->events.size(), 240u);
    EXPECT_EQ(read->filesNotRead, 1);
    EXPECT_FALSE(QFile::exists(location_.skippedFilesRecord)) << "no file is to blame";
}

// The agent that reads the calendar may be stopped in the middle of a file (its time ran out, or its
// memory): that file is remembered as skipped when the next read finds it was left part-way, so a file
// that costs more than a read may give is not paid for at every harvest. A read that ends leaves no
// such mark behind.
TEST_F(CalendarFolderTest, AFileWhoseReadWasStoppedPartWayIsPassedOverUntilItChanges) {
    allow();
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Review\r\n"));
    write(QStringLiteral("b.ics"), vevent("UID:b\r\nDTSTART:20260106T100000Z\r\nSUMMARY:Flight\r\n"));
    const auto marks = [&] {
        const QFileInfo record(location_.skippedFilesRecord);
        return QDir(record.absolutePath()).entryList({record.fileName() + QStringLiteral(".reading.*")}, QDir::Files);
    };
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)),
              (std::vector<QString>{QStringLiteral("Review"), QStringLiteral("Flight")}));
    EXPECT_EQ(marks(), QStringList());
    // A reader that has ended: a process that ran and is gone.
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted(30000));
    const qint64 endedPid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(30000));
    const QString marker = location_.skippedFilesRecord + QStringLiteral(".reading.%1").arg(endedPid);

    // As a stopped run leaves it: the mark names the file that was being read.
    struct stat status {};
    ASSERT_EQ(
        ::stat(QFile::encodeName(QDir(location_.eventsDir).filePath(QStringLiteral("b.ics"))).constData(), &status), 0);
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    const ICalendarFolderStore::Fingerprint stopped{quint64(status.st_dev), quint64(status.st_ino),
                                                    qint64(status.st_size), ns(status.st_mtim), ns(status.st_ctim)};
    QDir().mkpath(QFileInfo(marker).absolutePath());
    QFile mark(marker);
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.write(stopped.text().toLatin1() + '\n');
    mark.close();
    store_.reset(); // the next run of the agent
    for (int run = 0; run < 2; ++run) {
        const std::optional<EventsRead> read = store().events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0));
        ASSERT_TRUE(read);
        ASSERT_EQ(read->events.size(), 1u);
        EXPECT_EQ(read->events.front().title, QStringLiteral("Review"));
        EXPECT_EQ(read->filesNotRead, 1);
        EXPECT_EQ(marks(), QStringList());
        store_.reset();
    }
    write(QStringLiteral("b.ics"), vevent("UID:b\r\nDTSTART:20260106T110000Z\r\nSUMMARY:Trip\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)),
              (std::vector<QString>{QStringLiteral("Review"), QStringLiteral("Trip")}));
}

// Between reads a file keeps only the events a read can ask for next: an event days ahead is not
// kept, and is found once the window reaches it, with no change to its file.
TEST_F(CalendarFolderTest, AnEventComesIntoViewAsTimePassesWithoutAChangeToItsFile) {
    allow();
    write(QStringLiteral("soon.ics"), vevent("UID:s\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Review\r\n"));
    write(QStringLiteral("later.ics"), vevent("UID:l\r\nDTSTART:20260110T090000Z\r\nSUMMARY:Flight\r\n"));
    write(QStringLiteral("past.ics"), vevent("UID:p\r\nDTSTART:20251106T090000Z\r\nSUMMARY:Old\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)), std::vector<QString>{QStringLiteral("Review")});
    EXPECT_EQ(store().keptEventCount(), 1u) << "neither the past event nor the one days ahead";
    EXPECT_EQ(titles(utc(2026, 1, 8, 8), utc(2026, 1, 10, 8)), std::vector<QString>{});
    EXPECT_EQ(titles(utc(2026, 1, 8, 10), utc(2026, 1, 8, 22)), std::vector<QString>{})
        << "a narrower read of what is kept";
    EXPECT_EQ(titles(utc(2026, 1, 8, 10), utc(2026, 1, 10, 10)), std::vector<QString>{QStringLiteral("Flight")});
    EXPECT_EQ(store().keptEventCount(), 1u);
}

// A file that changes is read again, whether its events change in place or a new one lies in the
// part of the window that was kept from the last read.
TEST_F(CalendarFolderTest, AChangedFileIsReadAgain) {
    allow();
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Review\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)), std::vector<QString>{QStringLiteral("Review")});
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260106T090000Z\r\nSUMMARY:Trip to Oslo\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0)), std::vector<QString>{QStringLiteral("Trip to Oslo")});
    write(QStringLiteral("a.ics"), vevent("UID:a\r\nDTSTART:20260107T090000Z\r\nSUMMARY:Flight\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 1), utc(2026, 1, 8, 1)), std::vector<QString>{QStringLiteral("Flight")});
    write(QStringLiteral("b.ics"), vevent("UID:b\r\nDTSTART:20260106T120000Z\r\nSUMMARY:Hotel\r\n"));
    EXPECT_EQ(titles(utc(2026, 1, 6, 2), utc(2026, 1, 8, 2)),
              (std::vector<QString>{QStringLiteral("Hotel"), QStringLiteral("Flight")}));
}

// A series is expanded only within the span a read keeps: as the window moves day by day, each read
// lists that window's occurrences (an excluded one left out, a moved one at its new time) while a
// few occurrences are kept.
TEST_F(CalendarFolderTest, ASeriesListsTheOccurrencesOfEachWindowAsTimePasses) {
    allow();
    write(QStringLiteral("daily.ics"),
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
          "BEGIN:VEVENT\r\nUID:d\r\nDTSTART:20200101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n"
          "EXDATE:20260109T090000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:d\r\nRECURRENCE-ID:20260111T090000Z\r\nDTSTART:20260111T150000Z\r\n"
          "SUMMARY:Standup moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    std::vector<std::pair<QString, WallTime>> found;
    for (unsigned day = 6; day <= 11; ++day) {
        const std::optional<EventsRead> read = store().events(utc(2026, 1, day, 10), utc(2026, 1, day + 1, 10));
        ASSERT_TRUE(read);
        for (const Event& event : read->events)
            found.emplace_back(event.identifier.value_or(QString()), event.start);
        EXPECT_LE(store().keptEventCount(), 4u) << "day " << day;
    }
    EXPECT_EQ(found, (std::vector<std::pair<QString, WallTime>>{
                         {QStringLiteral("d/20260107T090000Z"), utc(2026, 1, 7, 9)},
                         {QStringLiteral("d/20260108T090000Z"), utc(2026, 1, 8, 9)},
                         {QStringLiteral("d/20260110T090000Z"), utc(2026, 1, 10, 9)},
                         {QStringLiteral("d/20260111T090000Z"), utc(2026, 1, 11, 15)},
                         {QStringLiteral("d/20260112T090000Z"), utc(2026, 1, 12, 9)},
                     }));
}

// What a store keeps between reads changes nothing it lists: the harvest's and the detection's
// windows, moved on through a week, list what a store that reads every file afresh lists.
TEST_F(CalendarFolderTest, ReadsFromWhatWasKeptListWhatAFreshReadLists) {
    allow();
    write(QStringLiteral("work/weekly.ics"),
          vevent("UID:w\r\nDTSTART;TZID=Europe/Berlin:20251201T070000\r\nDURATION:PT2H\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,TH\r\nSUMMARY:Trip\r\n"));
    write(QStringLiteral("work/counted.ics"),
          vevent("UID:c\r\nDTSTART:20260107T180000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=7;COUNT=9\r\n"
                 "RDATE;VALUE=PERIOD:20260112T060000Z/20260112T120000Z\r\nSUMMARY:Shift\r\n"));
    write(QStringLiteral("home/long.ics"),
          vevent("UID:l\r\nDTSTART;VALUE=DATE:20260108\r\nDTEND;VALUE=DATE:20260111\r\nSUMMARY:Holiday\r\n"));
    QByteArray many = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int n = 0; n < 40; ++n)
        many += "BEGIN:VEVENT\r\nUID:m" + QByteArray::number(n) + "\r\nDTSTART:" +
                QDateTime(QDate(2026, 1, 5), QTime(0, 0), QTimeZone::utc())
                    .addSecs(qint64(n) * 4 * 3600 + 1800)
                    .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"))
                    .toLatin1() +
                "\r\nDURATION:PT3H\r\nSUMMARY:Meeting " + QByteArray::number(n) + "\r\nEND:VEVENT\r\n";
    write(QStringLiteral("export.ics"), many + "END:VCALENDAR\r\n");

    for (WallTime now = utc(2026, 1, 6, 0); now < utc(2026, 1, 13, 0); now += minutes(50))
        for (const hours lookAhead : {hours(48), hours(12)}) {
            const std::optional<EventsRead> kept = store().events(now, now + lookAhead);
            const std::optional<EventsRead> fresh =
                ICalendarFolderStore(location_, QTimeZone("Europe/Berlin"), scheduler_).events(now, now + lookAhead);
            ASSERT_TRUE(fresh);
            ASSERT_EQ(kept, fresh) << "at " << duration_cast<minutes>(now - utc(2026, 1, 6, 0)).count() << " min, "
                                   << lookAhead.count() << " h";
        }
}

} // namespace
