/*
 * Runs a listener and its clients in one process, joined by a local socket under the test's own
 * folder, and checks ordering, record transfer, error paths and how connections end. Service and
 * Client wrap the two ends: their handlers record what arrives under a Waiter's mutex, and a test
 * blocks on that waiter until a list or counter reaches the expected state. callAndWait turns an
 * asynchronous call into a single result. Handlers of both wrappers capture this, so their
 * destructors invalidate the connections and wait for the invalidation handlers before the members
 * go away.
 */
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Wire.h"
#include "tests/platform/ipc/IpcTestSupport.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace platform::ipc;
using ipctest::helloFrame;
using ipctest::RawPeer;
using ipctest::Sample;
using ipctest::Waiter;

namespace {

const QString kService = QStringLiteral("app.brenmoralix.test");

// One of the two is set once an answer came. Both stay empty after a timeout, so a test asserting
// either of them stops there.
struct CallResult {
    std::optional<Values> reply;
    std::optional<Error> error;
};

// Calls and waits (bounded) for the one answer.
CallResult callAndWait(const ConnectionPtr& connection, const QString& selector, Values arguments = {}) {
    // Shared ownership lets a late callback run after this function has given up waiting;
    // references to locals would dangle by then.
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    // Only the first answer may fill the promise, because a second set_value would throw.
    // Duplicates are therefore ignored here; the racing-reply test counts them itself.
    auto answered = std::make_shared<std::atomic<int>>(0);
    connection->call(
        selector, std::move(arguments),
        [promise, answered](const Values& values) {
            if (answered->fetch_add(1) == 0)
                promise->set_value(CallResult{values, std::nullopt});
        },
        [promise, answered](const Error& error) {
            if (answered->fetch_add(1) == 0)
                promise->set_value(CallResult{std::nullopt, error});
        });
    // The failure is recorded without ending the test, and the empty result then trips the
    // caller's own assertion.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << selector.toStdString();
        return {};
    }
    return future.get();
}

// The test service: answers the test interface and keeps what it was told.
class Service {
public:
    explicit Service(const QString& socketDir) : listener_(kService, ConnectionOptions{nullptr, socketDir}) {
        // Set before resume(), so that no client can arrive while there is no handler to decide on
        // it.
        listener_.setAcceptHandler([this](const ConnectionPtr& connection) {
            // A refused connection gets no invalidation handler and no entry in accepted, so the
            // destructor does not wait for it.
            if (refuseAll)
                return false;
            connection->setRemoteInterface(ipctest::clientInterface());
            // The connection keeps this handler, so a strong pointer in the capture would make it
            // own itself and never be freed. lock() yields null once the connection is gone.
            std::weak_ptr<Connection> weak = connection;
            connection->setExportedInterface(ipctest::serviceInterface(),
                                             [this, weak](const IncomingCall& call) { handle(weak.lock(), call); });
            // Counts one end per accepted connection; the destructor compares this count with the
            // size of accepted.
            connection->setInvalidationHandler([this] { waiter.notify([this] { ++invalidations; }); });
            waiter.notify([&] { accepted.push_back(connection); });
            if (greetOnAccept) // sent before the connection is even resumed
                connection->send(QStringLiteral("sampleDidChange:"),
                                 Values().addRecord(ipctest::named(QStringLiteral("welcome"))));
            return true;
        });
        QString error;
        EXPECT_TRUE(listener_.resume(&error)) << error.toStdString();
    }

    // The handlers refer to this object: stop accepting, end every connection and wait until the
    // last invalidation handler has run.
    ~Service() {
        // The listener goes first: a connection accepted after the copy below would be neither
        // invalidated nor counted.
        listener_.invalidate();
        // Works on a copy so that the mutex is free during invalidate(); the invalidation handlers
        // need that same mutex to report.
        const std::vector<ConnectionPtr> connections = acceptedConnections();
        for (const ConnectionPtr& connection : connections)
            connection->invalidate();
        // Connections that ended earlier are already in the count. With three accepted and one
        // gone before, the counter starts at 1 and the wait ends at 3.
        EXPECT_TRUE(waiter.waitFor([&] { return invalidations == static_cast<int>(connections.size()); }));
    }

    // Returns a copy, so callers can walk the connections without the lock while the accept
    // handler adds more.
    std::vector<ConnectionPtr> acceptedConnections() {
        std::lock_guard lock(waiter.mutex());
        return accepted;
    }

    Waiter waiter;
    // Atomic because the accept handler reads these two without taking the waiter's mutex. Set
    // them before creating the client they are meant for.
    std::atomic<bool> refuseAll{false};
    std::atomic<bool> greetOnAccept{false};
    // Guarded by waiter.mutex().
    std::vector<ConnectionPtr> accepted;
    std::vector<std::int64_t> notes;
    std::vector<Sample> stored;
    // A stored Reply keeps its call open. Letting go of the last copy without sending makes the
    // caller's error path run with ReplyDropped.
    std::vector<Reply> heldReplies;
    int invalidations = 0;
    bool currentMatched = false;
    // Starts as an empty array, which is still a valid history under the declared record array.
    QCborValue historyToSend = QCborValue(QCborArray());

private:
    // Answers by selector. The arguments are read without checks here because a request that does
    // not match the exported interface is turned away before it gets this far.
    void handle(const ConnectionPtr& self, const IncomingCall& call) {
        if (call.selector == QStringLiteral("echo:withReply:")) {
            // current() has to be read inside the handler, as it is null outside one. The null
            // check keeps two null pointers from passing as a match.
            waiter.notify([&] { currentMatched = Connection::current() == self && self != nullptr; });
            call.reply.send(Values().addString(call.arguments.toString(0)));
        } else if (call.selector == QStringLiteral("note:")) {
            waiter.notify([&] { notes.push_back(call.arguments.toInt(0)); });
        } else if (call.selector == QStringLiteral("sampleWithReply:")) {
            call.reply.send(Values().addRecord(ipctest::named(QStringLiteral("from service"), 3)));
        } else if (call.selector == QStringLiteral("historyWithReply:")) {
            QCborValue history;
            {
                // Copied under the lock and sent after it is released, since the test thread may
                // replace the history.
                std::lock_guard lock(waiter.mutex());
                history = historyToSend;
            }
            call.reply.send(Values().add(history));
        } else if (call.selector == QStringLiteral("store:withReply:")) {
            waiter.notify([&] { stored.push_back(call.arguments.record<Sample>(0)); });
            // The two values follow the declared reply of store:withReply:, a boolean and then an
            // optional string, here absent.
            call.reply.send(Values().addBool(true).addOptionalString(std::nullopt));
        } else if (call.selector == QStringLiteral("holdWithReply:")) {
            // Keeps the call unanswered until the test sends on the reply or clears the list.
            waiter.notify([&] { heldReplies.push_back(call.reply); });
        }
    }

    // Declared last and so destroyed first, while the waiter and the lists its handlers use still
    // exist.
    Listener listener_;
};

// A test client, exporting the client interface (with or without its optional method).
struct Client {
    // The list passed last to setExportedInterface names the optional methods this client has.
    // With an empty one, the service's remoteResponds("progress:") is false, though the interface
    // declares the method.
    Client(const QString& socketDir, bool implementsProgress, const QString& service = kService) {
        connection = Connection::toService(service, ConnectionOptions{nullptr, socketDir});
        connection->setRemoteInterface(ipctest::serviceInterface());
        connection->setExportedInterface(
            ipctest::clientInterface(),
            [this](const IncomingCall& call) {
                // The client interface has just two methods, so whatever is not sampleDidChange:
                // is taken as progress:. A third method would need its own branch.
                waiter.notify([&] {
                    if (call.selector == QStringLiteral("sampleDidChange:"))
                        pushes.push_back(call.arguments.record<Sample>(0));
                    else
                        progress.push_back(call.arguments.toDouble(0));
                });
            },
            implementsProgress ? QStringList{QStringLiteral("progress:")} : QStringList{});
        // An interruption leaves the connection usable and the next call connects again; an
        // invalidation is final. The separate counters let tests tell which of the two happened.
        connection->setInterruptionHandler([this] { waiter.notify([this] { ++interruptions; }); });
        connection->setInvalidationHandler([this] { waiter.notify([this] { ++invalidations; }); });
        // Comes last, so that no push or end can arrive before the handlers are in place.
        connection->resume();
    }
    // The handlers refer to this object: wait until the last of them has run.
    ~Client() {
        connection->invalidate();
        // The connection may have been invalidated long before, for lack of a service, so a count
        // above zero is enough.
        EXPECT_TRUE(waiter.waitFor([this] { return invalidations > 0; }));
    }

    ConnectionPtr connection;
    Waiter waiter;
    std::vector<Sample> pushes;
    std::vector<double> progress;
    int interruptions = 0;
    int invalidations = 0;
};

class ConnectionTest : public ::testing::Test {
protected:
    // Runs once before the first test, because records can be decoded only after their types are
    // registered.
    static void SetUpTestSuite() { ipctest::registerTestRecords(); }
    testsupport::TestRoot root;
    // Initialised from root, so it must stay declared after it.
    const QString dir = root.path();
};

// Sends 200 one-way notes and then a call on the same connection. Messages are handled in order,
// so the call's answer proves that the notes were handled too, without a separate wait.
TEST_F(ConnectionTest, CallsAreAnsweredAndMessagesHandledInOrder) {
    Service service(dir);
    Client client(dir, false);
    for (int i = 0; i < 200; ++i)
        client.connection->send(QStringLiteral("note:"), Values().addInt(i));
    const CallResult result =
        callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString(QStringLiteral("hello")));
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(result.reply->toString(0), QStringLiteral("hello"));
    std::lock_guard lock(service.waiter.mutex());
    ASSERT_EQ(service.notes.size(), 200u); // one-way calls sent before the call were all handled first
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(service.notes[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(service.currentMatched);
    // The test thread is not inside a handler, so there is no current connection here.
    EXPECT_EQ(Connection::current(), nullptr);
}

TEST_F(ConnectionTest, RecordsCrossInBothDirections) {
    Service service(dir);
    Client client(dir, false);
    // Name and level differ from the decoder's fallbacks, "unnamed" and 50, so a lost field would
    // show in the comparison. 77.25 has an exact binary form, which makes comparing with == sound.
    const Sample sent{QStringLiteral("s"), 9, 77.25, QDateTime::fromMSecsSinceEpoch(1767603600000, Qt::UTC),
                      QStringLiteral("note")};
    const CallResult stored =
        callAndWait(client.connection, QStringLiteral("store:withReply:"), Values().addRecord(sent));
    ASSERT_TRUE(stored.reply);
    EXPECT_TRUE(stored.reply->toBool(0));
    // The value is there but holds no string: an absent optional still takes its place in the
    // reply.
    EXPECT_FALSE(stored.reply->toOptionalString(1));
    const CallResult fetched = callAndWait(client.connection, QStringLiteral("sampleWithReply:"));
    ASSERT_TRUE(fetched.reply);
    EXPECT_EQ(fetched.reply->record<Sample>(0).name, QStringLiteral("from service"));
    std::lock_guard lock(service.waiter.mutex());
    ASSERT_EQ(service.stored.size(), 1u);
    EXPECT_EQ(service.stored[0], sent);
}

TEST_F(ConnectionTest, MessagesThatFailToDecodeAreNotDelivered) {
    Service service(dir);
    Client client(dir, false);

    // A history holding one foreign record: the reply is dropped, the caller's error path runs.
    QCborArray history;
    // Both records are of registered types, but the reply's declaration allows only Sample in the
    // array. It is the declaration that makes the second one fail, not an unknown type.
    history.append(recordValue(encodeRecord(ipctest::named(QStringLiteral("ok")))));
    history.append(recordValue(encodeRecord(ipctest::Other{})));
    // Changed under the waiter's mutex, as the service reads it on another thread.
    service.waiter.notify([&] { service.historyToSend = QCborValue(history); });
    CallResult result = callAndWait(client.connection, QStringLiteral("historyWithReply:"));
    EXPECT_FALSE(result.reply);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::DecodeFailed);

    // A request whose record has a field of the wrong type never reaches the handler.
    QCborMap bad = encodeRecord(Sample{});
    // Replaces the encoded string with a number, leaving the rest of the record valid, so the
    // field's type is the only reason to fail.
    bad.insert(QStringLiteral("name"), 12);
    result = callAndWait(client.connection, QStringLiteral("store:withReply:"), Values().add(recordValue(bad)));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::DecodeFailed);

    // A method the service does not export.
    InterfaceSpec wider = ipctest::serviceInterface();
    auto other = Connection::toService(kService, ConnectionOptions{nullptr, dir});
    // Uses the service's interface name with a selector it does not export. The reply list is
    // empty but present, which makes this a call with an answer; std::nullopt would make it
    // one-way and leave no error to wait for.
    other->setRemoteInterface(
        InterfaceSpec(ipctest::kServiceInterface, {{QStringLiteral("missing:"), {}, QList<ValueSpec>{}}}));
    other->resume();
    result = callAndWait(other, QStringLiteral("missing:"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::UnknownSelector);
    other->invalidate();

    std::lock_guard lock(service.waiter.mutex());
    // The malformed store call was the only one sent, so an entry here would mean that it reached
    // the handler.
    EXPECT_TRUE(service.stored.empty());
}

// The service keeps the reply and then lets it go unsent. The caller must get ReplyDropped instead
// of waiting forever.
TEST_F(ConnectionTest, AReplyReleasedWithoutAnAnswerReachesTheErrorPath) {
    Service service(dir);
    Client client(dir, false);
    auto promise = std::make_shared<std::promise<ErrorCode>>();
    client.connection->call(
        QStringLiteral("holdWithReply:"), {}, [](const Values&) { ADD_FAILURE() << "no answer was sent"; },
        [promise](const Error& error) { promise->set_value(error.code); });
    // Clearing the list before the reply is in it would release nothing, and the call would stay
    // open.
    ASSERT_TRUE(service.waiter.waitFor([&] { return service.heldReplies.size() == 1; }));
    service.waiter.notify([&] { service.heldReplies.clear(); });
    // The future may be taken after the value is set, as the promise holds the result until then.
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), ErrorCode::ReplyDropped);
}

// Sends a reply while another thread ends the same connection. Either the reply or the error may
// win, but the caller must hear exactly one of them.
TEST_F(ConnectionTest, AReplyRacingTheConnectionsEndIsDeliveredExactlyOnce) {
    Service service(dir);
    // Which thread wins is up to the scheduler, so the race is repeated to meet both orders.
    for (int round = 0; round < 30; ++round) {
        Client client(dir, false);
        std::atomic<int> answers{0};
        client.connection->call(
            QStringLiteral("holdWithReply:"), {}, [&](const Values&) { client.waiter.notify([&] { ++answers; }); },
            [&](const Error&) { client.waiter.notify([&] { ++answers; }); });
        ASSERT_TRUE(service.waiter.waitFor([&] { return service.heldReplies.size() == 1; }));
        Reply reply;
        ConnectionPtr serverSide;
        // Takes the reply out and empties the list, so that waiting for a size of 1 works again in
        // the next round. accepted grows by one per round, so its last entry is this round's
        // connection.
        service.waiter.notify([&] {
            reply = service.heldReplies.back();
            service.heldReplies.clear();
            serverSide = service.accepted.back();
        });
        std::thread answer([&] { reply.send(Values().addBool(true)); });
        std::thread end([&] { serverSide->invalidate(); });
        answer.join();
        end.join();
        // Releases the test's own copy. By now the reply was either sent or overtaken by the end,
        // and the release must not add another answer.
        reply = Reply();
        // The end of the connection is reported after every answer that came before it.
        ASSERT_TRUE(client.waiter.waitFor([&] { return client.interruptions + client.invalidations > 0; }));
        std::lock_guard lock(client.waiter.mutex());
        // 0 would mean that the call was lost, 2 that both the reply and the connection's end were
        // reported for it.
        EXPECT_EQ(answers.load(), 1) << "round " << round;
    }
}

// One client announces progress: and two do not. The service pushes the required method to all
// three and the optional one only where remoteResponds allows it.
TEST_F(ConnectionTest, PushesReachEveryClientAndOptionalMethodsOnlyThoseThatAnnouncedThem) {
    Service service(dir);
    Client first(dir, true);
    Client second(dir, false);
    Client third(dir, false);
    // An answered echo shows that the service has accepted the client and read its hello, which is
    // what remoteResponds depends on below.
    for (Client* client : {&first, &second, &third})
        ASSERT_TRUE(callAndWait(client->connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
    ASSERT_EQ(service.acceptedConnections().size(), 3u);
    int announced = 0;
    for (const ConnectionPtr& connection : service.acceptedConnections()) {
        // True for a required method without any announcement, false for a selector the interface
        // does not have.
        EXPECT_TRUE(connection->remoteResponds(QStringLiteral("sampleDidChange:")));
        EXPECT_FALSE(connection->remoteResponds(QStringLiteral("unknown:")));
        connection->send(QStringLiteral("sampleDidChange:"),
                         Values().addRecord(ipctest::named(QStringLiteral("state"))));
        if (connection->remoteResponds(QStringLiteral("progress:"))) {
            ++announced;
            connection->send(QStringLiteral("progress:"), Values().addDouble(42.5));
        }
    }
    EXPECT_EQ(announced, 1);
    for (Client* client : {&first, &second, &third})
        ASSERT_TRUE(client->waiter.waitFor([&] { return client->pushes.size() == 1; }));
    ASSERT_TRUE(first.waiter.waitFor([&] { return first.progress.size() == 1; }));
    EXPECT_EQ(first.progress[0], 42.5);
    std::lock_guard lock(second.waiter.mutex());
    EXPECT_TRUE(second.progress.empty());
}

TEST_F(ConnectionTest, APushSentWhileAcceptingArrivesAfterTheHello) {
    Service service(dir);
    // Must be set before the client exists, because the accept handler reads it while deciding on
    // that client.
    service.greetOnAccept = true;
    Client client(dir, false);
    ASSERT_TRUE(callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
    ASSERT_TRUE(client.waiter.waitFor([&] { return client.pushes.size() == 1; }));
    EXPECT_EQ(client.pushes[0].name, QStringLiteral("welcome"));
    std::lock_guard lock(client.waiter.mutex());
    // The early push did not upset the link: the client saw neither an interruption nor an
    // invalidation.
    EXPECT_EQ(client.interruptions + client.invalidations, 0);
}

TEST_F(ConnectionTest, TheServiceGoingAwayInterruptsAndTheNextCallConnectsAgain) {
    // No service listens yet. The test relies on a resumed connection staying valid until its
    // first call.
    Client client(dir, false);
    {
        Service service(dir);
        ASSERT_TRUE(callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
        auto pending = std::make_shared<std::promise<ErrorCode>>();
        // Left unanswered so that a call is still open when the service ends. The promise is
        // shared, as the callback may run after this block.
        client.connection->call(
            QStringLiteral("holdWithReply:"), {}, [](const Values&) {},
            [pending](const Error& error) { pending->set_value(error.code); });
        ASSERT_TRUE(service.waiter.waitFor([&] { return service.heldReplies.size() == 1; }));
        service.waiter.notify([&] { service.heldReplies.front().send(); }); // answered after the end: dropped
        auto future = pending->get_future();
        // The service ends here.
        (void)future;
    }
    // The service's end is seen as one interruption. The checks below make sure it was not taken
    // as an invalidation, which would rule out the reconnect.
    ASSERT_TRUE(client.waiter.waitFor([&] { return client.interruptions == 1; }));
    {
        std::lock_guard lock(client.waiter.mutex());
        EXPECT_EQ(client.invalidations, 0);
    }
    EXPECT_TRUE(client.connection->isValid());

    // Same name and folder, so it listens where the client looks. Nothing resumes the client: the
    // next call alone brings the connection back.
    Service restarted(dir);
    const CallResult again =
        callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString(QStringLiteral("back")));
    ASSERT_TRUE(again.reply);
    EXPECT_EQ(again.reply->toString(0), QStringLiteral("back"));
}

// Finding no service at the first connect is final, unlike losing one that had answered before.
TEST_F(ConnectionTest, WithoutAServiceTheConnectionIsInvalidatedAndLaterSendsAreDropped) {
    Client client(dir, false);
    const CallResult result = callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({}));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::ConnectionInvalid);
    ASSERT_TRUE(client.waiter.waitFor([&] { return client.invalidations == 1; }));
    EXPECT_FALSE(client.connection->isValid());

    Service service(dir); // too late: invalidation is final
    client.connection->send(QStringLiteral("note:"), Values().addInt(1));
    // Must fail at once with the same error although a service is now listening, as an invalidated
    // connection does not connect again.
    const CallResult after = callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({}));
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code, ErrorCode::ConnectionInvalid);
    std::lock_guard lock(service.waiter.mutex());
    EXPECT_TRUE(service.notes.empty());
    EXPECT_EQ(client.invalidations, 1);
}

TEST_F(ConnectionTest, ARefusedClientIsInvalidatedNotInterrupted) {
    Service service(dir);
    service.refuseAll = true;
    Client client(dir, false);
    // The caller still gets an error instead of silence. Which code it carries is left open here.
    const CallResult result = callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({}));
    ASSERT_TRUE(result.error);
    ASSERT_TRUE(client.waiter.waitFor([&] { return client.invalidations == 1; }));
    std::lock_guard lock(client.waiter.mutex());
    EXPECT_EQ(client.interruptions, 0);
}

// Sends broken input over raw sockets, before and after a valid hello, and expects the service to
// close that socket while a normal client keeps working.
TEST_F(ConnectionTest, MalformedAndOversizedFramesCloseOnlyThatConnection) {
    Service service(dir);
    Client good(dir, false);
    ASSERT_TRUE(callAndWait(good.connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
    const QString path = Listener::socketPath(kService, dir);

    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. Read with the high byte first, 00 10 00 01 is 16 * 65536 + 1 = 1048577.
    const QByteArray oversizedHeader("\x00\x10\x00\x01", 4); // 1 MiB + 1
    const QByteArray cases[] = {
        wire::encodeFrame(QByteArray("\xa1\x00\xff garbage", 10)), // not a message
        oversizedHeader,
        helloFrame() + wire::encodeFrame(QByteArray(20, '\x9f')), // accepted, then garbage
        helloFrame() + oversizedHeader,
        wire::encodeFrame(wire::encodeMessage(wire::Message{})), // a call before any hello
    };
    for (const QByteArray& bytes : cases) {
        // A new socket for each case, since the one before was closed by the service.
        RawPeer peer(path);
        peer.write(bytes);
        // On failure the first 40 hex digits, the first 20 bytes sent, tell which case it was.
        EXPECT_TRUE(peer.closedByPeer()) << bytes.toHex().left(40).toStdString();
    }
    // The service and its other clients carry on.
    EXPECT_TRUE(callAndWait(good.connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
}

TEST_F(ConnectionTest, ACallAboveTheFrameLimitIsNotSentAndTheConnectionCarriesOn) {
    Service service(dir);
    Client client(dir, false);
    // The text alone is as long as the largest frame, so the selector and the rest of the message
    // push the call over the limit.
    const QString huge(static_cast<qsizetype>(wire::kMaxFrameSize), QLatin1Char('x'));
    const CallResult tooLarge =
        callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString(huge));
    ASSERT_TRUE(tooLarge.error);
    // An oversized call is reported with the same code as one that cannot be decoded.
    EXPECT_EQ(tooLarge.error->code, ErrorCode::DecodeFailed);
    // Shows that nothing of the oversized call went out: a partial frame would have spoiled this
    // one.
    EXPECT_TRUE(callAndWait(client.connection, QStringLiteral("echo:withReply:"), Values().addString({})).reply);
}

TEST_F(ConnectionTest, ASecondListenerOnTheSameNameIsRefused) {
    Service service(dir);
    // The first listener is still active, so the name is taken. resume() must report this by
    // returning false with a text, and leave the first one in place.
    Listener second(kService, ConnectionOptions{nullptr, dir});
    QString error;
    EXPECT_FALSE(second.resume(&error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
