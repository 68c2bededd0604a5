/*
 * Checks the service's side of posting through a separate agent program, with a fake process
 * runner in place of the real one. The center turns a notice into command-line arguments, and the
 * JSON line the agent prints decides whether the post succeeded and which identifier withdraws it
 * later. Work moves only when the manual scheduler is run, so tests add a request, let the
 * scheduler go idle and then look at the recorded process requests. The final test feeds the
 * agent's argument parsers directly.
 */
#include "platform/notifications/UserAgentNotificationCenter.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/process/FakeProcessRunner.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace platform;
using namespace platform::notifications;

namespace {

const QTimeZone kUtc(0);

// The body holds quotes and a line break and the URL a space, so the text survives only if it is
// escaped properly on its way through JSON and the command line.
Request notice(const QString& identifier) {
    Request request;
    request.identifier = identifier;
    request.content = {QStringLiteral("Thermal Protection"),
                       QStringLiteral("Cooling \"down\".\nLine two"),
                       false,
                       InterruptionLevel::TimeSensitive,
                       QStringLiteral("cat.alert"),
                       {{QStringLiteral("url"), QStringLiteral("https://example.org/a b")}}};
    return request;
}

class UserAgentNotificationCenterTest : public ::testing::Test {
protected:
    UserAgentNotificationCenterTest() {
        // Reads answer at the time of each run, so a test can change the agent's reply between two
        // notices.
        runner->setHandler([this](const ProcessRequest&) { return answer; });
    }

    // Adds `request` and runs the agent's answer in; the completion's text, or nothing when it was
    // not called.
    std::optional<QString> add(const Request& request) {
        std::optional<QString> error;
        center.add(request, [&](const QString& e) { error = e; });
        // Without this the agent's result would still be waiting in the scheduler when the
        // function returns.
        scheduler.runUntilIdle();
        return error;
    }

    // The simulated Mac's paths: the agent runs as the service does, whoever is at the console.
    testsupport::TestRoot root;
    ManualScheduler scheduler;
    std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
    // The default is a success under identifier 7, which is the number a later withdrawal has to
    // name.
    ProcessResult answer = FakeProcessRunner::exited(0, "{\"shown\":true,\"id\":7}\n");
    UserAgentNotificationCenter center{
        UserAgentProgram(QStringLiteral("/opt/brx/BrenmoralixUserAgent"), runner, nullptr), scheduler, kUtc};
};

TEST_F(UserAgentNotificationCenterTest, PostsTheNoticeWithItsActionsAndWithdrawsItByTheServersIdentifier) {
    const QList<Action> actions{{QStringLiteral("DISMISS_ACTION"), QStringLiteral("Dismiss")}};
    center.setCategories({{QStringLiteral("cat.alert"), actions}});
    // An empty text means success. A completion that was never called gives an empty optional,
    // which does not equal QString(), so this line covers both.
    EXPECT_EQ(add(notice(QStringLiteral("thermal-1"))), QString());

    ASSERT_EQ(runner->requests().size(), 1u);
    const ProcessRequest posted = runner->requests().front();
    EXPECT_EQ(posted.executable, QStringLiteral("/opt/brx/BrenmoralixUserAgent"));
    // Read back with the agent's own parser, so the test holds both sides to one format without
    // fixing its exact text.
    const auto parsed = UserAgentNotificationCenter::parsePostArguments(posted.arguments);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->request.identifier, QStringLiteral("thermal-1"));
    EXPECT_EQ(parsed->request.content.title, notice({}).content.title);
    EXPECT_EQ(parsed->request.content.body, notice({}).content.body);
    EXPECT_FALSE(parsed->request.content.defaultSound);
    EXPECT_EQ(parsed->request.content.level, InterruptionLevel::TimeSensitive);
    EXPECT_EQ(parsed->request.content.categoryIdentifier, QStringLiteral("cat.alert"));
    EXPECT_EQ(parsed->request.content.userInfo, notice({}).content.userInfo);
    ASSERT_EQ(parsed->actions.size(), 1);
    EXPECT_EQ(parsed->actions[0].identifier, QStringLiteral("DISMISS_ACTION"));
    EXPECT_EQ(parsed->actions[0].title, QStringLiteral("Dismiss"));

    runner->clearRequests();
    center.removeDeliveredNotifications({QStringLiteral("never-shown")});
    // Nothing was posted under this name, so there is no server identifier to withdraw and no
    // reason to start the agent.
    EXPECT_TRUE(runner->requests().empty());
    center.removeDeliveredNotifications({QStringLiteral("thermal-1")});
    scheduler.runUntilIdle();
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_EQ(runner->requests().front().arguments, (QStringList{QStringLiteral("withdraw"), QStringLiteral("7")}));
}

TEST_F(UserAgentNotificationCenterTest, AnythingShortOfAClearAnswerFailsTheNoticeAndNoServerLeavesItToTheLog) {
    ProcessResult notStarted;
    notStarted.startError = QStringLiteral("No such file or directory");
    // The output is a perfect success, so only the time-out flag can make this case fail.
    ProcessResult timedOut = FakeProcessRunner::exited(0, "{\"shown\":true,\"id\":7}\n");
    timedOut.timedOut = true;
    ProcessResult killed;
    killed.terminationSignal = SIGSEGV;
    struct Case {
        const char* what;
        ProcessResult result;
        bool fails;
    };
    // Success takes a normal exit with status 0 and exactly one well-formed answer. "No server" is
    // the one case here that completes without an error although nothing was shown.
    const Case cases[] = {
        {"no server: written to the log", FakeProcessRunner::exited(0, "{\"shown\":false}\n"), false},
        {"did not start", notStarted, true},
        {"overran its time", timedOut, true},
        {"ended by a signal", killed, true},
        {"printed nothing", FakeProcessRunner::exited(0), true},
        {"printed garbage", FakeProcessRunner::exited(0, "7\n"), true},
        {"two answers", FakeProcessRunner::exited(0, "{\"shown\":true,\"id\":7}\n{\"shown\":true,\"id\":8}\n"), true},
        {"shown without an identifier", FakeProcessRunner::exited(0, "{\"shown\":true}\n"), true},
        {"an identifier out of range", FakeProcessRunner::exited(0, "{\"shown\":true,\"id\":-1}\n"), true},
        {"shown with a failing exit", FakeProcessRunner::exited(1, "{\"shown\":true,\"id\":7}\n"), true},
        {"bad arguments", FakeProcessRunner::exited(2, {}, "usage"), true},
    };
    for (const Case& c : cases) {
        answer = c.result;
        const std::optional<QString> error = add(notice(QStringLiteral("n")));
        // The completion must come in every case, even when the agent never started.
        ASSERT_TRUE(error) << c.what;
        // The error text has to be non-empty exactly when the case is meant to fail.
        EXPECT_EQ(!error->isEmpty(), c.fails) << c.what << ": " << error->toStdString();
    }
    // The desktop's own refusal is passed on as it gave it.
    answer = FakeProcessRunner::exited(1, "{\"error\":\"The server is shutting down\"}\n");
    EXPECT_EQ(add(notice(QStringLiteral("n"))), QStringLiteral("The server is shutting down"));
}

TEST_F(UserAgentNotificationCenterTest, ACalendarRequestWaitsInTheServiceAndRunsTheAgentOnlyWhenDue) {
    Request reminder = notice(QStringLiteral("calibration_reminder"));
    reminder.trigger = CalendarTrigger{2026, 1, 5, 10, 0}; // an hour after the manual clock's start
    // The completion reports that the request was accepted, not that it was shown; that happens an
    // hour later.
    EXPECT_EQ(add(reminder), QString());
    EXPECT_EQ(center.pendingRequests().size(), 1);
    scheduler.advance(std::chrono::minutes(59));
    EXPECT_TRUE(runner->requests().empty());

    scheduler.advance(std::chrono::minutes(1));
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_EQ(runner->requests().front().arguments.front(), QStringLiteral("post"));
    EXPECT_TRUE(center.pendingRequests().isEmpty());

    // One withdrawn before it is due never runs the agent.
    runner->clearRequests();
    // The clock now stands at 10:00, so this date is again an hour ahead.
    reminder.trigger = CalendarTrigger{2026, 1, 5, 11, 0};
    add(reminder);
    center.removePendingRequests({reminder.identifier});
    // Passes the due time by an hour, so a request that was still held would have fired.
    scheduler.advance(std::chrono::hours(2));
    EXPECT_TRUE(runner->requests().empty());
}

TEST(UserAgentNotices, TheAgentRefusesArgumentsOfAnyOtherForm) {
    const QStringList good = UserAgentNotificationCenter::postArguments(notice(QStringLiteral("n")), {});
    ASSERT_TRUE(UserAgentNotificationCenter::parsePostArguments(good));
    const auto post = [](const char* json) { return QStringList{QStringLiteral("post"), QString::fromUtf8(json)}; };
    // Valid values for the fields that are not being tested. The helper below adds the identifier
    // and level, so each bad case built with it is wrong in one place only.
    const QString fields =
        QStringLiteral(R"("title":"t","body":"b","sound":true,"category":"c","actions":[],"userInfo":{})");
    const auto with = [&](const QString& extra) {
        return QStringList{QStringLiteral("post"), QStringLiteral("{%1,%2}").arg(fields, extra)};
    };
    // Shows that the hand-written form is accepted as it stands, so the refusals below come from
    // the changed field and not from the template.
    ASSERT_TRUE(UserAgentNotificationCenter::parsePostArguments(with(QStringLiteral(R"("identifier":"n","level":1)"))));
    // Covers a missing or extra argument, an unknown command, text that is not a JSON object, an
    // empty identifier, a level beyond the last one, values of the wrong type, an action without a
    // title and user info that is not text.
    const QStringList badPosts[] = {
        {QStringLiteral("post")},
        good + QStringList{QStringLiteral("extra")},
        {QStringLiteral("show"), good.at(1)},
        post("not json"),
        post("[]"),
        with(QStringLiteral(R"("identifier":"","level":1)")),
        with(QStringLiteral(R"("identifier":"n","level":3)")),
        with(QStringLiteral(R"("identifier":"n","level":"1")")),
        with(QStringLiteral(R"("identifier":7,"level":1)")),
        {QStringLiteral("post"),
         QStringLiteral(R"({"identifier":"n","level":1,"title":"t","body":"b","sound":true,"category":"c",)"
                        R"("actions":[{"identifier":"a"}],"userInfo":{}})")},
        {QStringLiteral("post"),
         QStringLiteral(R"({"identifier":"n","level":1,"title":"t","body":"b","sound":true,"category":"c",)"
                        R"("actions":[],"userInfo":{"k":1}})")},
    };
    for (const QStringList& arguments : badPosts)
        EXPECT_FALSE(UserAgentNotificationCenter::parsePostArguments(arguments)) << arguments.join(' ').toStdString();

    // Several identifiers can be withdrawn in one run, and their order is kept.
    EXPECT_EQ(
        UserAgentNotificationCenter::parseWithdrawArguments(UserAgentNotificationCenter::withdrawArguments({3, 41})),
        (QList<uint>{3, 41}));
    // Only plain decimal digits for a non-zero 32-bit number pass. 4294967296 is 2^32, one more
    // than the largest such number, and must be refused, not wrapped round to 0.
    for (const char* id : {"0", "-1", "+3", " 3", "0x3", "three", "4294967296"})
        EXPECT_FALSE(
            UserAgentNotificationCenter::parseWithdrawArguments({QStringLiteral("withdraw"), QLatin1String(id)}))
            << id;
    // The command alone, with no identifier to withdraw, is refused too.
    EXPECT_FALSE(UserAgentNotificationCenter::parseWithdrawArguments({QStringLiteral("withdraw")}));
}

} // namespace
