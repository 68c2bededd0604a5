/*
 * Checks the store that gets the console user's events by running a separate agent program and
 * parsing the one answer it prints. Two tests put the real agent behind the store and let it read
 * .ics files written under the test's root, one puts a fake runner there with canned answers, and
 * the last starts the agent directly with malformed arguments. In the store tests access must be
 * granted before a read can succeed, and an empty optional (cannot read) is kept apart from an
 * empty list (nothing on).
 */
#include "platform/calendar/ConsoleUserEventStore.h"
#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/process/SystemProcessRunner.h"
#include "tests/platform/calendar/CalendarFixtures.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using platform::FakeProcessRunner;
using platform::ProcessResult;
using platform::UserAgentProgram;
using platform::WallTime;
using platform::calendar::CalendarLocation;
using platform::calendar::ConsoleUserEventStore;
using platform::calendar::Event;
using platform::calendar::EventsRead;

using calendar_fixtures::utc;
using calendar_fixtures::vevent;

// A console user the tests can change while a store is using it: resetting the public field stands
// for nobody being logged in.
class SomeoneAtTheConsole final : public platform::power::ConsoleUser {
public:
    std::optional<QString> user = QStringLiteral("ada");
    std::optional<QString> consoleUser() override { return user; }
    std::optional<platform::power::ConsoleAccount> consoleAccount() override { return std::nullopt; }
};

// The simulated user's calendar (every path lies under the test's root), read through the agent.
class ConsoleUserEventStoreTest : public ::testing::Test {
protected:
    // The store and the agent program share one console object, so a change to its user reaches
    // both.
    ConsoleUserEventStore storeWith(std::shared_ptr<platform::ProcessRunner> runner, const QString& agent) {
        return ConsoleUserEventStore(console, UserAgentProgram(agent, std::move(runner), console), scheduler);
    }
    // Grants access through a temporary store. The grant outlives that store and applies to stores
    // built before or after it. It starts no program, which the request count in the fake-runner
    // test relies on.
    void allow() { ASSERT_TRUE(storeWith(fake, {}).requestFullAccess().granted); }
    // The body must be whole property lines, each ending in CRLF, since the END line is appended
    // directly after it. An existing file is replaced, and the file is closed on return, so
    // another process then sees all of it.
    void write(const QString& relative, const QByteArray& event) {
        const QString path = QDir(location.eventsDir).filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(vevent(event));
    }

    // Members are built in the order declared, so the root has to stay above the location, which
    // is worked out from the current user's paths.
    testsupport::TestRoot root;
    platform::ManualScheduler scheduler;
    const CalendarLocation location = CalendarLocation::forCurrentUser();
    const std::shared_ptr<SomeoneAtTheConsole> console = std::make_shared<SomeoneAtTheConsole>();
    const std::shared_ptr<FakeProcessRunner> fake = std::make_shared<FakeProcessRunner>();
};

TEST_F(ConsoleUserEventStoreTest, TheAgentReadsTheUsersCalendarAndTellsCannotReadFromNoEvents) {
    allow();
    write(QStringLiteral("work/review.ics"), "UID:review\r\nDTSTART:20260106T150000Z\r\nDTEND:20260106T160000Z\r\n"
                                             "SUMMARY:Review\r\nLOCATION:Room 2\r\n");
    // Written second but starting at 07:00, before the review at 15:00, so the order checked below
    // comes from sorting by start.
    write(QStringLiteral("flight.ics"), "UID:flight\r\nDTSTART:20260106T070000Z\r\nSUMMARY:Flight\r\n");
    const auto agent = storeWith(std::make_shared<platform::SystemProcessRunner>(), QStringLiteral(BRX_USER_AGENT));
    const auto events = agent.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0));
    ASSERT_TRUE(events);
    // The same events as the calendar read in this process, in start order.
    const platform::calendar::ICalendarFolderStore here(location, QTimeZone::systemTimeZone(), scheduler);
    EXPECT_EQ(*events, *here.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)));
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events.at(0).title, QStringLiteral("Flight"));
    EXPECT_EQ(events->events.at(1).location, QStringLiteral("Room 2"));
    EXPECT_EQ(events->events.at(1).end, utc(2026, 1, 6, 16));

    // A file that could not be read is reported as such, through the agent as well.
    write(QStringLiteral("broken.ics"),
          "UID:broken\r\nDTSTART:20260106T090000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n");
    // The rule just written asks for 30 February, which never comes, so searching it for an
    // occurrence would find no natural end. The file is given up and counted, and the good events
    // stay as they were.
    const auto partial = agent.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->events, events->events);
    EXPECT_EQ(partial->filesNotRead, 1);
    // The next check expects a wholly clean, empty read, which a count of one unread file would
    // spoil.
    ASSERT_TRUE(QFile::remove(QDir(location.eventsDir).filePath(QStringLiteral("broken.ics"))));

    // A calendar with nothing in the window gives a value holding no events; once the folder is
    // gone, the same call gives no value.
    EXPECT_EQ(agent.events(utc(2026, 2, 1, 0), utc(2026, 2, 2, 0)), EventsRead{});
    ASSERT_TRUE(QDir(location.eventsDir).removeRecursively());
    EXPECT_EQ(agent.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), std::nullopt);
}

// A file well under the size bound whose event recurs every minute with long texts: its occurrences
// in the window would make an answer of tens of megabytes. The agent still answers, with the other
// calendar's events, counts that file as not read and remembers it, so the next harvest passes over it.
TEST_F(ConsoleUserEventStoreTest, AHostileCalendarIsPassedOverAndTheRestStillRead) {
    allow();
    write(QStringLiteral("flight.ics"), "UID:flight\r\nDTSTART:20260106T070000Z\r\nSUMMARY:Flight\r\n");
    // Used three times per event, so about 24 KiB an occurrence. The two-day window holds 48 * 60
    // = 2880 occurrences, which uncut would come to some 67 MiB from a file of about 24 KiB.
    const QByteArray text(8 * 1024, 'w');
    write(QStringLiteral("hostile.ics"), "UID:tick\r\nDTSTART:20260101T000000Z\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:" +
                                             text + "\r\nLOCATION:" + text + "\r\nDESCRIPTION:" + text + "\r\n");
    const auto agent = storeWith(std::make_shared<platform::SystemProcessRunner>(), QStringLiteral(BRX_USER_AGENT));
    // The first round has to find the file too costly and record it; the second must give the same
    // result with that record in place.
    for (int harvest = 0; harvest < 2; ++harvest) {
        const auto events = agent.events(utc(2026, 1, 6, 0), utc(2026, 1, 8, 0));
        ASSERT_TRUE(events) << "harvest " << harvest;
        ASSERT_EQ(events->events.size(), 1u);
        EXPECT_EQ(events->events.at(0).title, QStringLiteral("Flight"));
        EXPECT_EQ(events->filesNotRead, 1);
        QFile record(location.skippedFilesRecord);
        ASSERT_TRUE(record.open(QIODevice::ReadOnly)) << "the file is remembered as skipped";
        // One line per skipped file, and still one after the second round: passing over a
        // remembered file does not add it again.
        EXPECT_EQ(record.readAll().count('\n'), 1);
    }
}

TEST_F(ConsoleUserEventStoreTest, AnythingShortOfAClearAnswerIsACalendarThatCannotBeRead) {
    ConsoleUserEventStore store = storeWith(fake, QStringLiteral("/opt/brx/BrenmoralixUserAgent"));
    // Times are milliseconds since the epoch: 1767682800000 is 07:00 UTC on 6 January 2026, and
    // 3600000 more makes 08:00. There is no key for notes, so that field must come back unset.
    const QByteArray answer = R"({"events":[{"calendar":"work","identifier":"a","start":1767682800000,)"
                              R"("end":1767686400000,"title":"Flight"}],"filesNotRead":0,"readable":true})"
                              "\n";
    fake->setHandler([&](const platform::ProcessRequest&) { return FakeProcessRunner::exited(0, answer); });
    // The runner would give a good answer here, so the refusal must come from the store itself,
    // before it starts anything.
    EXPECT_FALSE(store.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0))) << "without access nothing is read";
    EXPECT_TRUE(fake->requests().empty());

    allow();
    const auto events = store.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0));
    ASSERT_TRUE(events);
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events.at(0).start, utc(2026, 1, 6, 7));
    EXPECT_EQ(events->events.at(0).end, utc(2026, 1, 6, 8));
    EXPECT_EQ(events->events.at(0).calendarIdentifier, QStringLiteral("work"));
    EXPECT_EQ(events->events.at(0).notes, std::nullopt);
    ASSERT_EQ(fake->requests().size(), 1u);
    // Parsing the arguments the store passed shows that both sides agree on their form and that
    // the window's end survives the trip.
    EXPECT_EQ(ConsoleUserEventStore::parseEventsArguments(fake->requests().front().arguments)->to, utc(2026, 1, 7, 0));

    // The output is left valid on purpose, so only the time-out flag can cause the rejection. The
    // failing exit below works the same way.
    ProcessResult timedOut = FakeProcessRunner::exited(0, answer);
    timedOut.timedOut = true;
    ProcessResult notStarted;
    notStarted.startError = QStringLiteral("No such file or directory");
    const std::pair<const char*, ProcessResult> unreadable[] = {
        {"cannot read", FakeProcessRunner::exited(0, "{\"readable\":false}\n")},
        {"did not start", notStarted},
        {"overran its time", timedOut},
        {"a failing exit", FakeProcessRunner::exited(1, answer)},
        {"printed nothing", FakeProcessRunner::exited(0)},
        {"two answers", FakeProcessRunner::exited(0, answer + answer)},
        {"no events list", FakeProcessRunner::exited(0, "{\"filesNotRead\":0,\"readable\":true}\n")},
        {"no count of files not read", FakeProcessRunner::exited(0, "{\"events\":[],\"readable\":true}\n")},
        {"a count of files that is no count",
         FakeProcessRunner::exited(0, "{\"events\":[],\"filesNotRead\":-1,\"readable\":true}\n")},
        {"an event without a start",
         FakeProcessRunner::exited(0, R"({"events":[{"calendar":"w"}],"filesNotRead":0,"readable":true})"
                                      "\n")},
        {"a start that is no time",
         FakeProcessRunner::exited(0, R"({"events":[{"calendar":"w","start":1.5}],"filesNotRead":0,"readable":true})"
                                      "\n")},
        {"out of order", FakeProcessRunner::exited(0, R"({"events":[{"calendar":"w","start":2},)"
                                                      R"({"calendar":"w","start":1}],"filesNotRead":0,"readable":true})"
                                                      "\n")},
    };
    // The init-capture gives each handler its own copy of the result; C++17 does not let a lambda
    // capture a structured binding by name alone.
    for (const auto& [what, result] : unreadable) {
        fake->setHandler([result = result](const platform::ProcessRequest&) { return result; });
        EXPECT_EQ(store.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), std::nullopt) << what;
    }

    // Nobody at the console: no calendar, and no run.
    fake->clearRequests();
    // Access is still granted and the request list was just cleared, so only the missing user can
    // explain the empty result and the absence of a run.
    console->user.reset();
    EXPECT_EQ(store.events(utc(2026, 1, 6, 0), utc(2026, 1, 7, 0)), std::nullopt);
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_FALSE(store.requestFullAccess().granted);
}

// Starts the agent without the store, which would only pass well-formed arguments. The cases are
// no arguments, a missing end, an end that is no number, a start with a leading zero and an
// unknown command. "01" is refused although it reads as 1, so each time has a single accepted
// spelling.
TEST_F(ConsoleUserEventStoreTest, TheAgentRefusesArgumentsOfAnyOtherForm) {
    platform::SystemProcessRunner runner;
    for (const QStringList& bad : {QStringList{}, QStringList{QStringLiteral("events"), QStringLiteral("1")},
                                   QStringList{QStringLiteral("events"), QStringLiteral("1"), QStringLiteral("x")},
                                   QStringList{QStringLiteral("events"), QStringLiteral("01"), QStringLiteral("2")},
                                   QStringList{QStringLiteral("read"), QStringLiteral("1"), QStringLiteral("2")}}) {
        platform::ProcessRequest request;
        request.executable = QStringLiteral(BRX_USER_AGENT);
        request.arguments = bad;
        const ProcessResult result = runner.run(request);
        // A refusal has its own exit status and prints nothing, so it cannot be taken for an
        // answer about the calendar.
        EXPECT_EQ(result.exitStatus, UserAgentProgram::badArguments) << bad.join(' ').toStdString();
        EXPECT_TRUE(result.standardOutput.isEmpty());
    }
}

} // namespace
