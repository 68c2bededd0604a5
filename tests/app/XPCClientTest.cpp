/*
 * Drives XPCClient against fake links and a hand-moved clock, covering connecting, the back-off,
 * guarded commands, settings, relayed notices and destruction. The fixture's connector adds one
 * link per connection attempt, so the length of that list counts the attempts. Tests act as the
 * service through a link, by replying, pushing, interrupting or invalidating, and then move the
 * clock to let timers and queued work run. Results arrive in the fixture's vectors through the
 * client's callbacks.
 */
#include "Brenmoralix/shell/XPCClient.h"
#include "tests/app/FakeDaemon.h"

#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using platform::seconds;

namespace {

class XPCClientTest : public ::testing::Test {
protected:
    XPCClientTest() {
        auto connector = std::make_unique<FakeConnector>();
        // The list is shared and must be taken here, because the connector is moved into the
        // client's options below.
        links = connector->links;
        XPCClient::Options options;
        options.scheduler = &clock;
        options.connector = std::move(connector);
        options.postNotice = [this](const RelayedNotice& notice, std::function<void(const QString&)> done) {
            posted.push_back(notice);
            // Answers within the call itself; the flag is read for each notice, so a test can
            // switch to refusal halfway through.
            done(refuseNotices ? QStringLiteral("denied") : QString());
        };
        client = std::make_unique<XPCClient>(std::move(options));
        // The first connection attempt is made before the constructor ends, yet nothing is lost by
        // setting the callbacks this late: a connection is reported only after its version check,
        // which needs the clock to move.
        client->onConnectionChange = [this](bool connected) { connectionChanges.push_back(connected); };
        client->onStateChange = [this](const KXBatteryState& state) { states.push_back(state); };
    }

    // The newest link, which changes with each reconnect. A test that needs an earlier one must
    // keep its own shared pointer.
    FakeLink& link() { return *links->back(); }
    std::size_t attempts() const { return links->size(); }

    // Answers the version request of the current connection, sent 0.5 s after it was made.
    void answerVersion(qint64 version) {
        // Call this right after a connection is made: the wait brings the clock to the moment the
        // request goes out, and exactly one request must then be there.
        clock.advance(seconds(0.5));
        auto requests = link().callsTo(DaemonSelector::getProtocolVersion);
        // A failed assertion here leaves only this helper, and the calling test goes on.
        ASSERT_EQ(requests.size(), 1u);
        link().answer<VersionReply>(version);
        requests.front()->reply();
        // Lets the work queued by the reply run, so callers can check its effects at once.
        clock.runUntilIdle();
    }

    // Declared before the client, which holds a pointer to it, so that it is destroyed after the
    // client.
    platform::ManualScheduler clock;
    std::shared_ptr<std::vector<std::shared_ptr<FakeLink>>> links;
    std::vector<RelayedNotice> posted;
    bool refuseNotices = false;
    std::unique_ptr<XPCClient> client;
    std::vector<bool> connectionChanges;
    std::vector<KXBatteryState> states;
};

TEST_F(XPCClientTest, ConnectsAtOnceAndReportsConnectedAfterTheVersionCheck) {
    EXPECT_EQ(attempts(), 1u);
    // Still 0.1 s before the version request is due.
    clock.advance(seconds(0.4));
    EXPECT_TRUE(link().callsTo(DaemonSelector::getProtocolVersion).empty());
    answerVersion(kBrenmoralixProtocolVersion);
    EXPECT_EQ(connectionChanges, std::vector<bool>{true});
}

TEST_F(XPCClientTest, ReconnectsAfterFourEightSixteenThirtyTwoThenEverySixtySeconds) {
    const std::vector<double> expectedDelays{4, 8, 16, 32, 60, 60};
    // Every new connection is dropped at the moment it is made, before its version check or a push
    // could reset the delay, so the waits keep growing up to 60 s. Each wait is tested from both
    // sides: for 4 s, nothing at 3.99 s and one new attempt at 4 s.
    for (double delay : expectedDelays) {
        const std::size_t before = attempts();
        link().invalidate();
        EXPECT_FALSE(client->hasConnection());
        clock.advance(seconds(delay - 0.01));
        EXPECT_EQ(attempts(), before) << "reconnected before " << delay << " s";
        clock.advance(seconds(0.01));
        EXPECT_EQ(attempts(), before + 1) << "no reconnect after " << delay << " s";
    }
    // One false for each of the six losses, and no true, since no version was answered.
    EXPECT_EQ(connectionChanges, std::vector<bool>(expectedDelays.size(), false));
}

// A finished installation connects at once, however far the back-off grew while approval was
// pending; the reconnect that was due later does not replace that connection.
TEST_F(XPCClientTest, ReconnectNowConnectsAtOnceAndStartsTheBackOffAgain) {
    // Uses up the waits of 4 to 32 s, so the next loss is followed by the longest one.
    for (double delay : {4.0, 8.0, 16.0, 32.0}) {
        link().invalidate();
        clock.advance(seconds(delay));
    }
    clock.advance(seconds(0.5)); // the last connection's version check is asked
    link().invalidate();         // the next attempt is 60 s away
    const std::size_t before = attempts();
    client->reconnectNow();
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_TRUE(client->hasConnection());
    answerVersion(kBrenmoralixProtocolVersion);
    EXPECT_EQ(connectionChanges.back(), true);
    EXPECT_EQ(client->reconnectDelay(), XPCClient::kInitialReconnectDelay);

    client->reconnectNow(); // connected: nothing to do
    // Runs well past the 60 s at which the earlier reconnect was due.
    clock.advance(seconds(120));
    EXPECT_EQ(attempts(), before + 1) << "the due reconnect replaced the healthy connection";
    link().invalidate();
    // A reconnect after 4 s shows that the next loss really starts from the shortest wait again.
    clock.advance(seconds(4));
    EXPECT_EQ(attempts(), before + 2);
}

TEST_F(XPCClientTest, AStatePushResetsTheBackOffAndReachesTheModelOnTheMainQueue) {
    for (double delay : {4.0, 8.0, 16.0}) {
        link().invalidate();
        clock.advance(seconds(delay));
    }
    KXBatteryState pushed;
    pushed.percentage = 64;
    // This connection has just been made and its version has not been asked, so the push alone
    // causes the reset.
    link().push(pushed);
    EXPECT_TRUE(states.empty()) << "delivered before the main queue ran";
    clock.runUntilIdle();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.front(), pushed);
    EXPECT_EQ(client->reconnectDelay(), XPCClient::kInitialReconnectDelay);

    const std::size_t before = attempts();
    link().invalidate();
    // Without the reset this wait would be 32 s, following those of 4, 8 and 16 s.
    clock.advance(seconds(4));
    EXPECT_EQ(attempts(), before + 1);
}

TEST_F(XPCClientTest, AMatchingVersionResetsTheBackOffAnOtherVersionDoesNot) {
    link().invalidate();
    clock.advance(seconds(4));
    link().invalidate();
    clock.advance(seconds(8)); // delay now 8, third connection made
    answerVersion(2);
    // The two values come from the two losses; the mismatch itself reports nothing, neither
    // connected nor disconnected.
    EXPECT_TRUE(connectionChanges == std::vector<bool>({false, false}));
    // The value is the wait last used, not the next one: after waits of 4 and 8 s it reads 8.
    EXPECT_EQ(client->reconnectDelay(), 8.0);

    // The connection stays in use after a mismatch: pushes still arrive and reset the delay.
    link().push(KXBatteryState{});
    clock.runUntilIdle();
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(client->reconnectDelay(), XPCClient::kInitialReconnectDelay);

    link().invalidate();
    // The push put the back-off at its start, so 4 s are enough here where 16 s would have come
    // next.
    clock.advance(seconds(4));
    answerVersion(kBrenmoralixProtocolVersion);
    EXPECT_EQ(connectionChanges.back(), true);
    EXPECT_EQ(client->reconnectDelay(), XPCClient::kInitialReconnectDelay);
}

TEST_F(XPCClientTest, ALateInvalidationOfAReplacedConnectionIsIgnored) {
    // Kept because link() moves on to the second connection after the reconnect.
    auto first = links->front();
    first->invalidate();
    clock.advance(seconds(4));
    ASSERT_EQ(attempts(), 2u);
    answerVersion(kBrenmoralixProtocolVersion);

    first->invalidate(); // the old connection reports again, late
    // Longer than the longest wait of 60 s, so a reconnect wrongly started by the old link would
    // show up as a third attempt.
    clock.advance(seconds(120));
    EXPECT_TRUE(client->hasConnection());
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(connectionChanges, (std::vector<bool>{false, true}));
}

// The service went away (restarted, killed): the client says it is disconnected and connects again
// with the back-off, without waiting for something to send; the interrupted connection's own end,
// reported after, starts no second cycle.
TEST_F(XPCClientTest, AnInterruptionReconnectsWithTheBackOff) {
    answerVersion(kBrenmoralixProtocolVersion);
    auto interrupted = links->back();
    interrupted->interrupt();
    // The interruption takes effect through the queue, not inside the call above.
    clock.runUntilIdle();
    EXPECT_FALSE(client->hasConnection());
    EXPECT_EQ(connectionChanges, (std::vector<bool>{true, false}));
    interrupted->invalidate();
    // The wait counts from the interruption, and the invalidation in between neither restarts nor
    // shortens it: 3.99 s and 0.01 s make up the 4 s.
    clock.advance(seconds(3.99));
    EXPECT_EQ(attempts(), 1u);
    clock.advance(seconds(0.01));
    ASSERT_EQ(attempts(), 2u);
    answerVersion(kBrenmoralixProtocolVersion);
    // Enough time for a second reconnect cycle to show itself, had the invalidation started one.
    clock.advance(seconds(120));
    EXPECT_EQ(attempts(), 2u);
    EXPECT_TRUE(client->hasConnection());
    EXPECT_EQ(connectionChanges, (std::vector<bool>{true, false, true}));
}

// One guarded command: how it is sent and what its completion saw.
struct CommandCase {
    const char* name;
    QString selector;
    // Turning each completion into text lets commands with different callback types share one
    // test, and the length of the list shows how often a command completed.
    std::function<void(XPCClient&, std::vector<QString>&)> send; // records what completed, as text
    // The text expected after a time-out, after a transport error, or when there is no connection.
    QString failure;
    QString reply; // with the fake's default answers
};

std::vector<CommandCase> commandCases() {
    // Makes the callback for commands that report success and an optional message: success without
    // a message becomes "1 -". It keeps a reference to the list, so the list must live as long as
    // a completion can still arrive.
    auto result = [](std::vector<QString>& out) {
        return [&out](bool ok, const std::optional<QString>& message) {
            out.push_back(QStringLiteral("%1 %2").arg(ok).arg(message.value_or(QStringLiteral("-"))));
        };
    };
    const QString unavailable = QStringLiteral("0 ") + kDaemonUnavailableMessage;
    return {
        {"startDischargeMode", DaemonSelector::startDischargeMode,
         [result](XPCClient& c, auto& out) { c.startDischargeMode(60, result(out)); }, unavailable, "1 -"},
        {"cancelCalibration", DaemonSelector::cancelCalibration,
         [result](XPCClient& c, auto& out) { c.cancelCalibration(result(out)); }, unavailable, "1 -"},
        {"probeSMCConnection", DaemonSelector::probeSMCConnection,
         [](XPCClient& c, auto& out) {
             c.probeSMCConnection([&out](bool ok, std::uint8_t bclm, const std::optional<QString>& message) {
                 out.push_back(QStringLiteral("%1 %2 %3").arg(ok).arg(bclm).arg(message.value_or("-")));
             });
         },
         QStringLiteral("0 0 ") + kDaemonUnavailableMessage, "1 80 -"},
        {"readNativeChargeLimit", DaemonSelector::readNativeChargeLimit,
         [](XPCClient& c, auto& out) {
             c.readNativeChargeLimit([&out](const std::optional<qint64>& limit) {
                 out.push_back(limit ? QString::number(*limit) : QStringLiteral("none"));
             });
         },
         "none", "none"},
        {"toggleCharging", DaemonSelector::toggleCharging,
         [](XPCClient& c, auto& out) { c.toggleCharging([&out](bool on) { out.push_back(QString::number(on)); }); },
         "0", "1"},
        {"fetchHistory", DaemonSelector::getAnalyticsHistory,
         [](XPCClient& c, auto& out) {
             c.fetchHistory([&out](const std::vector<KXHistorySnapshot>& history) {
                 out.push_back(QStringLiteral("%1 samples").arg(history.size()));
             });
         },
         "0 samples", "0 samples"},
        {"fetchCurrentState", DaemonSelector::getBatteryState,
         [](XPCClient& c, auto& out) {
             c.fetchCurrentState([&out](const std::optional<KXBatteryState>& state) {
                 out.push_back(state ? QStringLiteral("state %1").arg(state->percentage) : QStringLiteral("nothing"));
             });
         },
         "nothing", "state 0"},
    };
}

// Takes each command through three rounds on the same client: reply before time-out, time-out
// before reply, and error before reply. In each round the first outcome decides the value and the
// later ones must add nothing. The list is cleared between rounds, not replaced, because callbacks
// from earlier rounds still refer to it.
TEST_F(XPCClientTest, GuardedCommandsCompleteExactlyOnce) {
    for (const CommandCase& command : commandCases()) {
        SCOPED_TRACE(command.name);
        // The reply first: the time-out that follows changes nothing.
        std::vector<QString> completed;
        command.send(*client, completed);
        // The fake keeps earlier calls to the same selector, so the last entry is the one just
        // sent.
        auto sent = link().callsTo(command.selector);
        ASSERT_FALSE(sent.empty());
        sent.back()->reply();
        clock.advance(seconds(5));
        EXPECT_EQ(completed, std::vector<QString>{command.reply});

        // No reply within 5 s: the failure value on the main queue; the late reply is dropped.
        completed.clear();
        command.send(*client, completed);
        // Together with the 0.1 s below this reaches the 5 s limit exactly, which shows that the
        // failure comes neither early nor late.
        clock.advance(seconds(4.9));
        EXPECT_TRUE(completed.empty());
        clock.advance(seconds(0.1));
        EXPECT_EQ(completed, std::vector<QString>{command.failure});
        link().callsTo(command.selector).back()->reply();
        EXPECT_EQ(completed.size(), 1u);

        // A transport error, then a late reply: only the failure value.
        completed.clear();
        command.send(*client, completed);
        auto* call = link().callsTo(command.selector).back();
        call->onError({platform::ipc::ErrorCode::ConnectionInterrupted, QStringLiteral("gone")});
        call->reply();
        clock.advance(seconds(5));
        EXPECT_EQ(completed, std::vector<QString>{command.failure});
    }
}

TEST_F(XPCClientTest, WithoutAConnectionCommandsFailBeforeTheCallReturns) {
    link().invalidate(); // no connection until the reconnect 4 s later
    for (const CommandCase& command : commandCases()) {
        SCOPED_TRACE(command.name);
        std::vector<QString> completed;
        command.send(*client, completed);
        // The clock has not moved since the send, so the failure must have been delivered inside
        // the call.
        EXPECT_EQ(completed, std::vector<QString>{command.failure});
        // Covers the 5 s time-out, which must not complete the command a second time. It can also
        // bring a reconnect: the first one is due after 4 s, so the first case gets a new link,
        // while the next wait is 8 s and the second case gets none.
        clock.advance(seconds(5));
        EXPECT_EQ(completed.size(), 1u);
        link().invalidate(); // keep the client disconnected for the next case
    }
}

TEST_F(XPCClientTest, SettingsGoOutAsTheirJsonTextAndAreDroppedWithoutAConnection) {
    DaemonSettings settings;
    settings.customChargeLimit = 90;
    settings.isAppleRecommendedMode = true;
    client->updateSettings(settings);
    ASSERT_EQ(link().settingsJson().size(), 1u);
    // Reads the text back instead of comparing it, so the test does not depend on how the JSON is
    // laid out.
    const auto decoded = DaemonSettings::fromJson(link().settingsJson().front().toUtf8());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->customChargeLimit, 90);
    EXPECT_TRUE(decoded->isAppleRecommendedMode);

    auto old = links->back();
    old->invalidate();
    // The settings are sent right after the loss, before any reconnect, and the ended link must
    // still hold only the first text.
    client->updateSettings(settings);
    EXPECT_EQ(old->settingsJson().size(), 1u);
}

TEST_F(XPCClientTest, RelayedNoticesGetAFreshIdentifierAndTimeSensitiveForActive) {
    // Pairs of the level sent and the level posted. Only 1 is raised, to 2; the levels 0, 2 and 3
    // pass unchanged, and values outside 0 to 3, here -1 and 7, become 1.
    const std::vector<std::pair<qint64, qint64>> levels{{0, 0}, {1, 2}, {2, 2}, {3, 3}, {-1, 1}, {7, 1}};
    for (const auto& [sent, shown] : levels) {
        link().exported()->sendLocalNotification(QStringLiteral("limit_reached"), QStringLiteral("Limit reached"),
                                                 QStringLiteral("Holding at 80%"),
                                                 QStringLiteral("app.brenmoralix.notification.charging_event"), sent);
        clock.runUntilIdle(); // posted from the main queue
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back().interruptionLevel, shown) << "level " << sent;
    }
    // Refers to an element of the vector, so it must not be used once another notice is added,
    // which may move the elements.
    const RelayedNotice& notice = posted.back();
    EXPECT_TRUE(notice.identifier.startsWith(QStringLiteral("limit_reached")));
    // The given identifier is kept as a prefix and 36 characters are added, which differ between
    // notices with the same prefix.
    EXPECT_EQ(notice.identifier.size(), QStringLiteral("limit_reached").size() + 36);
    EXPECT_NE(posted[0].identifier, posted[1].identifier);
    EXPECT_EQ(notice.title, QStringLiteral("Limit reached"));
    EXPECT_EQ(notice.categoryIdentifier, QStringLiteral("app.brenmoralix.notification.charging_event"));

    refuseNotices = true; // refused: logged, not retried
    const std::size_t before = posted.size();
    link().exported()->sendLocalNotification(QStringLiteral("x"), {}, {}, {}, 0);
    clock.runUntilIdle();
    EXPECT_EQ(posted.size(), before + 1);
}

TEST_F(XPCClientTest, NothingRunsForAClientThatIsGone) {
    auto first = links->front();
    KXBatteryState pushed;
    first->push(pushed); // the push is queued for the main queue
    // The client goes while the push is still queued, so the queued work has to notice that its
    // receiver no longer exists.
    client.reset();
    first->invalidate();
    // Runs the queued push and passes the longest back-off wait; neither a callback nor a new
    // connection attempt may come of it.
    clock.advance(seconds(120));
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(connectionChanges.empty());
    EXPECT_EQ(links->size(), 1u);
}

} // namespace
