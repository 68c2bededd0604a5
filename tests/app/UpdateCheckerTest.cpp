/*
 * Runs an update checker against a local HTTPS server, with a hand-moved clock, preferences in
 * memory and a notification centre that records. Two kinds of time are at work: network traffic is
 * real and needs the event loop, which `waitFor` turns, while time-outs, retries and the daily
 * interval move just when a test advances the clock. A test usually serves an answer, runs a
 * check, and then looks at the state, the offer, the last-check time and the server's request
 * list. Replacing the checker keeps those services as they are, which is how a relaunch is played.
 */
#include "Brenmoralix/shell/UpdateChecker.h"
#include "tests/support/LocalHttpsFeed.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "platform/prefs/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <chrono>
#include <functional>

using platform::seconds;
using State = UpdateChecker::CheckState;

namespace {

// Handles events (the network's) until `done` holds; whether it did within a generous bound.
bool waitFor(const std::function<bool()>& done) {
    // Real time, independent of the manual clock: 20 seconds for the network before the wait is
    // given up.
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending, so this short sleep keeps the
        // loop from spinning.
        QThread::msleep(1);
    }
    // Evaluated again, so that a condition met in the last round still counts when the deadline
    // has passed.
    return done();
}

// Joins the JSON by hand without escaping, so the arguments must not contain quotes or
// backslashes. An empty `notes` leaves the key out altogether instead of sending an empty address.
QByteArray feed(const char* version, const QString& url, const QString& notes = {}) {
    QByteArray body = "{\"version\": \"" + QByteArray(version) + "\", \"url\": \"" + url.toUtf8() + "\"";
    if (!notes.isEmpty())
        body += ", \"notes\": \"" + notes.toUtf8() + "\"";
    return body + ", \"size\": 1234}";
}

class UpdateCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LocalHttpsFeed::trustTestAuthority(); }

    UpdateCheckerTest() { make(QStringLiteral("1.9")); }

    // Puts a new checker in place of the current one. Preferences, notices, the clock and the
    // server's request log live on, so the new checker finds what the previous one saved.
    void make(const QString& runningVersion) {
        UpdateChecker::Configuration configuration;
        configuration.trustedHost = QStringLiteral("localhost");
        // The host has to equal `trustedHost` above, or the checker would refuse the feed's
        // address before asking.
        configuration.versionURL = QUrl(server.url(QStringLiteral("localhost"), QStringLiteral("/version.json")));
        configuration.runningVersion = runningVersion;
        checker = std::make_unique<UpdateChecker>(configuration, preferences, session, notices, clock);
    }

    // The fields are status, body, extra headers and whether the answer is held back; a held
    // answer waits for the server's release().
    void serve(const QByteArray& body, int status = 200) { server.serve("/version.json", {status, body, {}, false}); }
    QString download(const char* version) const {
        return QStringLiteral("https://localhost/download/%1.zip").arg(version);
    }
    QString notes(const char* version) const { return QStringLiteral("https://localhost/notes/%1").arg(version); }

    std::optional<double> lastCheck() const { return preferences.doubleValue(QString(UpdateChecker::kLastCheckKey)); }
    // Seconds since the epoch on the manual clock, the form in which the last check is stored.
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }

    // A manual check to its end.
    void checkNow() {
        // The request log grows over the whole test, so the helper compares with the count before
        // the check rather than with 1.
        const qsizetype asked = server.requests().size();
        checker->checkNow();
        ASSERT_TRUE(waitFor([&] { return checker->state() != State::checking; }));
        EXPECT_EQ(server.requests().size(), asked + 1);
    }
    // An automatic check to its end: its last-check time is written, or a retry is waiting.
    void answeredAutomaticCheck() {
        // An automatic check that finds nothing newer leaves the state idle, so the state cannot
        // tell when it is over. The wait ends once the stored time equals the clock's, which
        // stands still meanwhile. It therefore suits checks that succeed, and the clock must have
        // moved since the last success, or the condition would hold from the start.
        const qsizetype asked = server.requests().size();
        checker->checkIfNeeded();
        ASSERT_TRUE(waitFor([&] { return lastCheck() == now(); }));
        EXPECT_EQ(server.requests().size(), asked + 1);
    }

    platform::ManualScheduler clock;
    platform::MemoryPreferences preferences;
    platform::notifications::RecordingNotificationCenter notices;
    platform::net::NetworkSession session;
    LocalHttpsFeed server;
    // Declared last so that it is destroyed first, before the clock, preferences, notices and
    // session it was constructed with.
    std::unique_ptr<UpdateChecker> checker;
};

// Parts compare as numbers: 1.10 beats 1.9 because 10 > 9, though as text it would sort lower.
// Missing parts count as zero, so 1.2 equals 1.2.0, and the first difference decides, so 2 beats
// 1.99.99. Signs, spaces, letters, empty parts and non-ASCII digits are refused, as is a number of
// twenty nines, which does not fit in 64 bits.
TEST(UpdateCheckerVersions, OnlyDottedWholeNumbersCompare) {
    const struct {
        const char* candidate;
        const char* current;
        std::optional<bool> newer; // none: the candidate is refused
    } cases[] = {
        {"1.10", "1.9", true},   {"1.2", "1.2.0", false},
        {"2.0", "2.0.1", false}, {"2", "1.99.99", true},
        {"1.9", "1.9", false},   {"0.9", "1.0", false},
        {"2.0-beta", "2.0", {}}, {"1..2", "1.0", {}},
        {"+1.2", "1.0", {}},     {"1.2 ", "1.0", {}},
        {"", "1.0", {}},         {"v2", "1.0", {}},
        {"3.٣", "3.0", {}},      {"99999999999999999999", "1", {}},
    };
    for (const auto& c : cases) {
        const auto candidate = UpdateChecker::versionNumbers(QString::fromUtf8(c.candidate));
        // Being refused is kept apart from being not newer: the first has no value at all, the
        // second is `false`.
        ASSERT_EQ(candidate.has_value(), c.newer.has_value()) << c.candidate;
        if (candidate) {
            EXPECT_EQ(UpdateChecker::isNewer(*candidate, *UpdateChecker::versionNumbers(QString::fromUtf8(c.current))),
                      *c.newer)
                << c.candidate << " against " << c.current;
        }
    }
}

TEST_F(UpdateCheckerTest, AManualCheckOffersOnlyANewerVersionFromAGoodAnswer) {
    // A row fails as a whole if one part of the answer is bad: a newer version with a good
    // download but an unacceptable notes address offers nothing. Finding the same or an older
    // version still counts as the day's check, while a failure does not, so it cannot hold back
    // the next automatic one.
    const struct {
        const char* name;
        QByteArray body;
        int status;
        State state;
        const char* offered; // empty: nothing on offer
        bool counts;         // written as the day's check
    } cases[] = {
        {"newer", feed("1.10", download("1.10"), notes("1.10")), 200, State::available, "1.10", true},
        {"same", feed("1.9", download("1.9")), 200, State::upToDate, "", true},
        {"older", feed("1.8", download("1.8")), 200, State::upToDate, "", true},
        {"not JSON", "{\"version\": \"2.0\",", 200, State::failed, "", false},
        {"a number as version", R"({"version": 2, "url": "https://localhost/d.zip"})", 200, State::failed, "", false},
        {"no url", R"({"version": "2.0"})", 200, State::failed, "", false},
        {"not whole numbers", feed("2.0-beta", download("2.0")), 200, State::failed, "", false},
        {"not found", feed("2.0", download("2.0")), 404, State::failed, "", false},
        {"server error", feed("2.0", download("2.0")), 500, State::failed, "", false},
        {"no content", "", 204, State::failed, "", false},
        {"download elsewhere", feed("2.0", QStringLiteral("https://downloads.example.org/2.0.zip")), 200, State::failed,
         "", false},
        {"download address unreadable", feed("2.0", QStringLiteral("https://local host/2.0.zip")), 200, State::failed,
         "", false},
        {"notes elsewhere", feed("2.0", download("2.0"), QStringLiteral("https://notes.example.org/2.0")), 200,
         State::failed, "", false},
        {"download over plain http", feed("2.0", QStringLiteral("http://localhost/download/2.0.zip")), 200,
         State::failed, "", false},
        {"download as a local file", feed("2.0", QStringLiteral("file://localhost/download/2.0.zip")), 200,
         State::failed, "", false},
        {"notes over plain http", feed("2.0", download("2.0"), QStringLiteral("http://localhost/notes/2.0")), 200,
         State::failed, "", false},
        // A good feed, but a megabyte long: not read past its first KiB.
        {"far too long", feed("2.0", download("2.0")) + QByteArray(1 << 20, ' '), 200, State::failed, "", false},
    };
    for (const auto& c : cases) {
        // The services are shared by all rows, so the traces of the row before are cleared first:
        // its last-check time and the notice for 1.10, the one version this table offers. Without
        // that the counts below would depend on the order of the rows.
        preferences.remove(QString(UpdateChecker::kLastCheckKey));
        notices.removeDeliveredNotifications({QStringLiteral("app.brenmoralix.update.1.10")});
        make(QStringLiteral("1.9"));
        serve(c.body, c.status);
        checkNow();
        EXPECT_EQ(checker->state(), c.state) << c.name;
        EXPECT_EQ(checker->latestVersion().value_or(QString()), QString::fromLatin1(c.offered)) << c.name;
        EXPECT_EQ(lastCheck().has_value(), c.counts) << c.name;
        EXPECT_EQ(notices.delivered().size(), *c.offered ? 1 : 0) << c.name;
        // The two sides must agree: a failure has a reason, and a reason is present just for a
        // failure.
        EXPECT_EQ(checker->failureReason().isEmpty(), c.state != State::failed) << c.name << ": no reason given";
    }
}

// The user learns why a check failed: the server's answer, or the network's error.
TEST_F(UpdateCheckerTest, AFailedManualCheckSaysWhy) {
    // The body is a perfectly good feed, so the status alone has to make the check fail.
    serve(feed("2.0", download("2.0")), 404);
    checkNow();
    EXPECT_EQ(checker->state(), State::failed);
    EXPECT_TRUE(checker->failureReason().contains(QLatin1String("404"))) << checker->failureReason().toStdString();

    UpdateChecker::Configuration unreachable;
    unreachable.trustedHost = QStringLiteral("localhost");
    unreachable.versionURL = QUrl(QStringLiteral("https://localhost:1/version.json")); // nothing listens there
    unreachable.runningVersion = QStringLiteral("1.9");
    // A second checker on the same services. The fixture's checkNow() is no use for it, since that
    // drives `checker` and expects one more request at the server.
    UpdateChecker offline(unreachable, preferences, session, notices, clock);
    offline.checkNow();
    ASSERT_TRUE(waitFor([&] { return offline.state() != State::checking; }));
    EXPECT_EQ(offline.state(), State::failed);
    EXPECT_FALSE(offline.failureReason().isEmpty());
}

TEST_F(UpdateCheckerTest, AnOfferCarriesItsAddressesAndItsNotice) {
    serve(feed("2.1", download("2.1"), notes("2.1")));
    int stateChanges = 0;
    const auto watching = QObject::connect(checker.get(), &UpdateChecker::stateChanged, [&] {
        ++stateChanges;
        // The addresses are in place before the state says so.
        if (checker->state() == State::available) {
            EXPECT_EQ(checker->downloadURL(), download("2.1"));
        }
    });
    checkNow();
    ASSERT_EQ(checker->state(), State::available);
    EXPECT_EQ(checker->downloadURL(), download("2.1"));
    EXPECT_EQ(checker->notesURL(), notes("2.1"));
    EXPECT_EQ(stateChanges, 2); // checking, available
    // Ends the count before the further checks below, and before the captured local goes out of
    // scope while the checker lives on in the fixture.
    QObject::disconnect(watching);

    ASSERT_EQ(notices.delivered().size(), 1);
    const auto notice = notices.delivered().front();
    EXPECT_EQ(notice.identifier, QStringLiteral("app.brenmoralix.update.2.1"));
    EXPECT_EQ(notice.content.title, QStringLiteral("Brenmoralix 2.1 is available"));
    EXPECT_EQ(notice.content.body, QStringLiteral("A new version is ready. Click to download."));
    EXPECT_TRUE(notice.content.categoryIdentifier.isEmpty());
    EXPECT_EQ(notice.content.userInfo.value(QStringLiteral("downloadURL")), download("2.1"));

    // Without notes there is no notes address; a later check that finds nothing newer clears all.
    serve(feed("2.2", download("2.2")));
    checkNow();
    EXPECT_EQ(checker->latestVersion(), QStringLiteral("2.2"));
    // The notes address of 2.1 must not linger beside the offer of 2.2.
    EXPECT_FALSE(checker->notesURL());
    serve(feed("1.9", download("1.9")));
    checkNow();
    EXPECT_EQ(checker->state(), State::upToDate);
    EXPECT_FALSE(checker->latestVersion());
    EXPECT_FALSE(checker->downloadURL());
}

// An answer that announces a length far past any feed is given up at once, not waited for.
TEST_F(UpdateCheckerTest, AnAnswerAnnouncedTooLongIsGivenUpAtOnce) {
    // The announced 300,000,000 bytes never arrive, and the clock is not advanced, so no time-out
    // can end the check. It can finish within the wait just by judging the announced length.
    server.serve("/version.json", {200, feed("2.0", download("2.0")), {{"Content-Length", "300000000"}}, false});
    checkNow();
    EXPECT_EQ(checker->state(), State::failed);
    EXPECT_FALSE(checker->latestVersion());
    EXPECT_FALSE(lastCheck());
}

// The feed's own address must be https on the trusted host too.
TEST_F(UpdateCheckerTest, AFeedAddressThatIsNotHttpsIsNotAsked) {
    UpdateChecker::Configuration configuration;
    configuration.trustedHost = QStringLiteral("localhost");
    // Uses the running server's own port and trusted host name, leaving the scheme as the one
    // thing to object to.
    configuration.versionURL = QUrl(QStringLiteral("http://localhost:%1/version.json").arg(server.port()));
    configuration.runningVersion = QStringLiteral("1.9");
    checker = std::make_unique<UpdateChecker>(configuration, preferences, session, notices, clock);
    serve(feed("2.0", download("2.0")));
    // Called directly, not through the fixture's helper, which expects a request. The refusal is
    // immediate: the state is already failed when the call returns.
    checker->checkNow();
    EXPECT_EQ(checker->state(), State::failed);
    EXPECT_EQ(checker->failureReason(), QStringLiteral("the update feed's address is not the trusted https server"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(UpdateCheckerTest, ARedirectToAnotherHostIsNotFollowed) {
    // The target is the same server under another host name, and it has a valid feed for 9.0
    // waiting. Had the redirect been followed, the second path would appear in the request list.
    server.serve("/version.json",
                 {302, {}, {{"Location", server.url(QStringLiteral("127.0.0.1"), "/elsewhere.json").toUtf8()}}, false});
    server.serve("/elsewhere.json", {200, feed("9.0", download("9.0")), {}, false});
    checkNow();
    EXPECT_EQ(checker->state(), State::failed);
    EXPECT_FALSE(checker->latestVersion());
    EXPECT_EQ(server.requests(), QStringList{QStringLiteral("/version.json")});
    EXPECT_FALSE(lastCheck());
}

TEST_F(UpdateCheckerTest, AnAutomaticCheckRunsOnceADayAndOnlyASuccessCounts) {
    serve(feed("1.9", download("1.9")));
    answeredAutomaticCheck();
    // Asked again at the same instant: the check just recorded makes this do nothing.
    checker->checkIfNeeded();
    clock.advance(seconds(UpdateChecker::kCheckInterval));
    checker->checkIfNeeded(); // exactly a day later: not yet
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 1);
    // The interval has to be exceeded, not merely reached: one second past the full day the next
    // request goes out, the second in all.
    clock.advance(seconds(1));
    answeredAutomaticCheck();
    EXPECT_EQ(checker->state(), State::idle) << "an automatic check shows no outcome of its own";
}

TEST_F(UpdateCheckerTest, ASlowServerTimesOutAndAFailedAutomaticCheckIsRetriedWithBackOff) {
    server.serve("/version.json", {200, feed("2.0", download("2.0")), {}, true});
    checker->checkNow();
    // Waits until the request has really reached the server, so that the time-out below is tested
    // on a request in flight.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    clock.advance(seconds(59));
    EXPECT_EQ(checker->state(), State::checking);
    clock.advance(seconds(1));
    // The time-out fires inside advance(), so the state can be read without handling events.
    EXPECT_EQ(checker->state(), State::failed);
    EXPECT_EQ(checker->failureReason(), "no answer in time");
    EXPECT_FALSE(lastCheck());

    // Automatic: tried again after 5 min, then 10 min, until an answer comes.
    checker->checkIfNeeded();
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));
    // The 60 seconds are the automatic request's own time-out, and the retry delay of 300 starts
    // after it; this stops one second short. Counted from the start of the test, the automatic
    // check begins at 60, fails at 120 and is retried at 420.
    clock.advance(seconds(60 + 299));
    EXPECT_EQ(server.requests().size(), 2);
    clock.advance(seconds(1));
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 3; }));
    // The same again with the doubled delay: the retry sent at 420 times out at 480, and the next
    // is due at 1080, one second after this point.
    clock.advance(seconds(60 + 599));
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 3);
    // Replaces the held answer before the last second passes, so that the coming retry is answered
    // at once.
    serve(feed("2.0", download("2.0")));
    clock.advance(seconds(1));
    // Unlike an automatic check that finds nothing, one that finds a newer version does show
    // itself in the state.
    ASSERT_TRUE(waitFor([&] { return checker->state() == State::available; }));
    EXPECT_EQ(server.requests().size(), 4);
    EXPECT_EQ(lastCheck(), now());
    EXPECT_EQ(notices.delivered().size(), 1);
    server.release(); // the held requests were long given up
}

TEST_F(UpdateCheckerTest, TwoOverlappingChecksAreOneAndTheUsersRequestShowsItsOutcome) {
    // The answer is held so that the automatic request is still open when the others come in.
    server.serve("/version.json", {200, feed("1.9", download("1.9")), {}, true});
    checker->checkIfNeeded();
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
    // Joins the request already under way instead of sending another, and turns the silent check
    // into a visible one.
    checker->checkNow();
    EXPECT_EQ(checker->state(), State::checking);
    // A later automatic call must not take the visible outcome away again.
    checker->checkIfNeeded();
    server.release();
    ASSERT_TRUE(waitFor([&] { return checker->state() != State::checking; }));
    EXPECT_EQ(checker->state(), State::upToDate);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(UpdateCheckerTest, ADismissedVersionIsOfferedAgainOnlyWhenAskedOrWhenANewerOneComes) {
    make(QStringLiteral("3.0"));
    serve(feed("3.2", download("3.2")));
    checkNow();
    ASSERT_EQ(checker->state(), State::available);
    // Clears the state but keeps the version known. The dismissal goes into the preferences, where
    // the next checker will find it.
    checker->dismiss();
    EXPECT_EQ(checker->state(), State::idle);
    EXPECT_EQ(checker->latestVersion(), QStringLiteral("3.2"));
    EXPECT_EQ(preferences.stringValue(QString(UpdateChecker::kDismissedVersionKey)), QStringLiteral("3.2"));

    // The next launch's automatic check publishes nothing and posts nothing.
    make(QStringLiteral("3.0"));
    // The manual check above stored its time as well, so the clock must pass a full day before an
    // automatic check runs.
    clock.advance(seconds(UpdateChecker::kCheckInterval + 1));
    answeredAutomaticCheck();
    EXPECT_EQ(checker->state(), State::idle);
    EXPECT_FALSE(checker->latestVersion());
    // Still the one notice from the very first check.
    EXPECT_EQ(notices.delivered().size(), 1);

    // A manual check disregards the dismissal: 3.2 is offered again, with a second notice.
    checkNow();
    EXPECT_EQ(checker->state(), State::available);
    EXPECT_EQ(notices.delivered().size(), 2);

    make(QStringLiteral("3.0"));
    // Just 3.2 was dismissed, so 3.3 is offered even by an automatic check in a fresh checker.
    serve(feed("3.3", download("3.3")));
    clock.advance(seconds(UpdateChecker::kCheckInterval + 1));
    answeredAutomaticCheck();
    EXPECT_EQ(checker->state(), State::available);
    EXPECT_EQ(checker->latestVersion(), QStringLiteral("3.3"));
}

} // namespace
