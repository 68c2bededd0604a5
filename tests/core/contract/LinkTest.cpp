// Both interfaces over a real link in one process: the typed proxies and dispatchers on the IPC
// layer, as the application and the service use them.
#include "core/contract/BrenmoralixProtocol.h"

#include "platform/ipc/Listener.h"

#include "tests/support/RecordingDaemon.h"
#include "tests/support/TestRoot.h"

#include <QSemaphore>

#include <gtest/gtest.h>

#include <mutex>

using platform::ipc::Connection;
using platform::ipc::ConnectionPtr;
using platform::ipc::Listener;

namespace {

// Every wait is bounded; a link that hangs fails the test instead of stalling the run.
constexpr int kWaitMs = 10000;

// The service: it answers every call at once with the standing answer of its reply type, and
// keeps the call.
class FakeService {
public:
    // Declared before `daemon`, whose initializer reads it. The pointer is shared, so a test can
    // set answers after the service has been built.
    std::shared_ptr<testsupport::StandingAnswers> answers = std::make_shared<testsupport::StandingAnswers>();
    // The call is kept before it is answered: the client may look for it the moment the answer lands.
    testsupport::RecordingDaemon daemon{answers, [this](testsupport::RecordedCall call) {
                                            // Copied first, because the call is moved into calls_
                                            // before it is answered.
                                            const auto reply = call.reply;
                                            {
                                                // The lock ends with this block, so the reply runs
                                                // without it and a client that calls last() on
                                                // receiving the answer is not blocked.
                                                std::lock_guard lock(mutex_);
                                                calls_.push_back(std::move(call));
                                            }
                                            if (reply)
                                                reply();
                                            arrived.release();
                                        }};
    // Gains one permit per call, after the call was kept and answered. A test that takes a permit
    // can count on finding that call.
    QSemaphore arrived;

    // The last call of `selector` that reached the service.
    std::optional<testsupport::RecordedCall> last(const QString& selector) {
        std::lock_guard lock(mutex_);
        // Searches from the newest call back and returns a copy, which stays valid when later
        // calls make the vector grow.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->selector == selector)
                return *it;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<testsupport::RecordedCall> calls_;
};

class FakeClient final : public BrenmoralixClientProtocol {
public:
    std::mutex mutex;
    std::vector<KXBatteryState> states;
    int progressCalls = 0;
    QSemaphore pushed;

    // The state is stored before the permit is released, so a test woken by `pushed` finds it.
    void batteryStateDidChange(const KXBatteryState& state) override {
        {
            std::lock_guard lock(mutex);
            states.push_back(state);
        }
        pushed.release();
    }
    // Just counts, without a permit: the test expects no such call and has nothing to wait for.
    void calibrationProgressDidUpdate(const QString&, double, qint64) override {
        std::lock_guard lock(mutex);
        ++progressCalls;
    }
};

// Sets up a listener and, on connect(), a client connection to it in the same process. Calls go
// from `proxy` over the link to `service`, and pushes go the other way to `client`. Handlers and
// test body share `clients` under clientsMutex.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerBrenmoralixRecordTypes();
        options.socketDir = root.path();
        listener = std::make_unique<Listener>(kDaemonServiceName, options);
        listener->setAcceptHandler([this](const ConnectionPtr& connection) {
            connection->setExportedInterface(brenmoralixDaemonInterface(),
                                             [this](const auto& call) { dispatchDaemonCall(service.daemon, call); });
            connection->setRemoteInterface(brenmoralixClientInterface());
            {
                std::lock_guard lock(clientsMutex);
                clients.push_back(connection);
            }
            // Released after the connection is in `clients`, so whoever acquires it can read the
            // list.
            accepted.release();
            return true;
        });
        QString error;
        ASSERT_TRUE(listener->resume(&error)) << error.toStdString();
    }

    void TearDown() override {
        // The connection is still null if SetUp failed or the test never called connect().
        if (connection)
            connection->invalidate();
        listener.reset();
    }

    // The application's side: it implements no optional callback.
    void connect(ClientOptionalMethods implemented = {.calibrationProgress = false, .localNotification = false}) {
        connection = Connection::toService(kDaemonServiceName, options);
        connection->setRemoteInterface(brenmoralixDaemonInterface());
        // What the application implements is announced with its exported interface; by default
        // neither optional callback is.
        connection->setExportedInterface(brenmoralixClientInterface(implemented),
                                         [this](const auto& call) { dispatchClientCall(client, call); });
        connection->resume();
        // Link errors arrive here and not in a reply. The description is kept so that roundTrip
        // can print it when no answer comes.
        proxy = std::make_unique<BrenmoralixDaemonProxy>(connection, [this](const platform::ipc::Error& error) {
            lastError = error.description();
            failed.release();
        });
    }

    // Runs `ask` with a completion and waits, bounded, for it.
    template <class Ask> void roundTrip(Ask ask) {
        QSemaphore done;
        ask([&done] { done.release(); });
        // A failed ASSERT leaves roundTrip but not the test that called it. The tests therefore
        // preset their variables with values that differ from the expected answer.
        ASSERT_TRUE(done.tryAcquire(1, kWaitMs)) << "no answer; last error: " << lastError.toStdString();
    }

    testsupport::TestRoot root;
    platform::ipc::ConnectionOptions options;
    // Declared before the listener and the connection, whose handlers call into service and
    // client, so both outlive them.
    FakeService service;
    FakeClient client;
    std::unique_ptr<Listener> listener;
    std::mutex clientsMutex;
    std::vector<ConnectionPtr> clients;
    QSemaphore accepted;
    ConnectionPtr connection;
    std::unique_ptr<BrenmoralixDaemonProxy> proxy;
    QString lastError;
    QSemaphore failed;
};

} // namespace

TEST_F(LinkTest, RepliesArriveTypedAndWhole) {
    KXBatteryState sent;
    sent.percentage = 77.5;
    sent.nativeChargeLimit = 80;
    sent.powerDrainJSON = QStringLiteral("{}");
    // The time ends in 250 ms, so the link has to carry the fraction of a second for the states to
    // be equal.
    sent.healthForecast80pctDate = contract::dates::Date(std::chrono::milliseconds(1830000000250));
    service.answers->set<VersionReply>(kBrenmoralixProtocolVersion);
    service.answers->set<StateReply>(sent);
    service.answers->set<ResultReply>(false, QStringLiteral("Target 95 is above the charge"));
    service.answers->set<ProbeReply>(true, std::uint8_t{80}, std::nullopt);
    connect();

    qint64 version = 0;
    roundTrip([&](auto done) {
        proxy->getProtocolVersion([&, done](qint64 v) {
            version = v;
            done();
        });
    });
    EXPECT_EQ(version, kBrenmoralixProtocolVersion);

    KXBatteryState state;
    roundTrip([&](auto done) {
        proxy->getBatteryState([&, done](const KXBatteryState& s) {
            state = s;
            done();
        });
    });
    EXPECT_EQ(state, sent);

    // Starts with one entry, so that an empty list can come from the answer alone.
    std::vector<KXHistorySnapshot> history{KXHistorySnapshot{}};
    roundTrip([&](auto done) {
        proxy->getAnalyticsHistory([&, done](const std::vector<KXHistorySnapshot>& h) {
            history = h;
            done();
        });
    });
    EXPECT_TRUE(history.empty()) << "a service without history answers an empty list";

    // Starts at 0, the value that a missing number must not turn into.
    std::optional<qint64> nativeLimit = 0;
    roundTrip([&](auto done) {
        proxy->readNativeChargeLimit([&, done](const std::optional<qint64>& limit) {
            nativeLimit = limit;
            done();
        });
    });
    EXPECT_EQ(nativeLimit, std::nullopt) << "no number arrives as nothing, not 0";

    bool success = true;
    std::optional<QString> message;
    roundTrip([&](auto done) {
        proxy->startDischargeMode(95, [&, done](bool ok, const std::optional<QString>& m) {
            success = ok;
            message = m;
            done();
        });
    });
    EXPECT_FALSE(success);
    EXPECT_EQ(message, QStringLiteral("Target 95 is above the charge"));
    ASSERT_TRUE(service.last(DaemonSelector::startDischargeMode));
    // The integer 95 passed to the proxy reaches the service as a double.
    EXPECT_EQ(service.last(DaemonSelector::startDischargeMode)->argument<double>(0), 95);

    std::uint8_t bclm = 0;
    roundTrip([&](auto done) {
        proxy->probeSMCConnection([&, done](bool ok, std::uint8_t value, const std::optional<QString>& m) {
            // success and message still hold false and a text from the discharge call, so this
            // answer has to replace both, the message with nothing.
            success = ok;
            bclm = value;
            message = m;
            done();
        });
    });
    EXPECT_TRUE(success);
    EXPECT_EQ(bclm, 80);
    EXPECT_EQ(message, std::nullopt);

    proxy->updateSettingsJSON(QStringLiteral("{\"customChargeLimit\":80}"));
    const auto settingsArrived = [&] { return service.last(DaemonSelector::updateSettingsJSON).has_value(); };
    // updateSettingsJSON has no reply to wait for. The six calls before it leave permits of their
    // own, so one permit proves nothing; the loop takes them one by one and looks again after
    // each, until the call is there or a wait runs out.
    while (!settingsArrived() && service.arrived.tryAcquire(1, kWaitMs)) {
    }
    ASSERT_TRUE(settingsArrived());
    EXPECT_EQ(service.last(DaemonSelector::updateSettingsJSON)->argument<QString>(0),
              QStringLiteral("{\"customChargeLimit\":80}"));
}

// Uses the default of connect(), where calibration progress is not announced.
TEST_F(LinkTest, PushesReachTheClientButOptionalCallbacksOnlyWhenAnnounced) {
    connect();
    // The first call makes the connection.
    roundTrip([&](auto done) { proxy->toggleCharging([done](bool) { done(); }); });
    ASSERT_TRUE(accepted.tryAcquire(1, kWaitMs));
    ConnectionPtr serverSide;
    {
        std::lock_guard lock(clientsMutex);
        serverSide = clients.front();
    }
    // Pushes travel on the service's end of the same connection, taken from the accept handler.
    BrenmoralixClientProxy toClient(serverSide);
    // Sent before the battery state on purpose. Pushes are expected in order, so once the state
    // has arrived, a progress call sent over the link would have been counted.
    toClient.calibrationProgressDidUpdate(QStringLiteral("restingAtFull"), 100, 30);
    KXBatteryState state;
    state.percentage = 64;
    toClient.batteryStateDidChange(state);
    ASSERT_TRUE(client.pushed.tryAcquire(1, kWaitMs));
    std::lock_guard lock(client.mutex);
    ASSERT_EQ(client.states.size(), 1u);
    EXPECT_EQ(client.states[0].percentage, 64);
    EXPECT_EQ(client.progressCalls, 0) << "a client that left the callback out is never sent it";
}
