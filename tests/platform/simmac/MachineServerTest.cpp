/*
 * Drives a machine server through a real local socket while client, service and simulated Mac
 * share one process. LineClient writes requests as JSON lines, and waitUntil turns the event loop
 * the sockets depend on until an answer line has been collected. The fixture serves its own mac_,
 * so a test can compare what came over the socket with the machine's state read directly.
 * Simulated time stands still throughout, as no test advances the fixture's clock.
 */
#include "platform/simmac/MachineServer.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestRoot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;

namespace {

// Runs the event loop until `done` holds, for at most five seconds.
template <typename Predicate> bool waitUntil(Predicate done) {
    // Real time bounds the wait, not the fixture's manual clock, because socket traffic takes real
    // time.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more after the loop, so a condition met in the very last pass still counts.
    return done();
}

// A raw client of the machine's socket: sends lines and collects the lines that come back.
class LineClient {
public:
    explicit LineClient(const QString& path) {
        socket_.connectToServer(path);
        // One read may bring half a line or several lines, so the handler only collects bytes and
        // next() does the splitting.
        QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { buffer_.append(socket_.readAll()); });
        connected_ = waitUntil([this] { return socket_.state() == QLocalSocket::ConnectedState; });
    }

    bool connected() const { return connected_; }

    void send(const QByteArray& raw) {
        socket_.write(raw);
        socket_.flush();
    }

    // Returns whichever line comes next without matching ids, so a subscriber must take pending
    // events with next() first.
    QJsonObject request(const QString& op, const QJsonObject& args = {}) {
        send(QJsonDocument(QJsonObject{{"id", ++id_}, {"op", op}, {"args", args}}).toJson(QJsonDocument::Compact) +
             '\n');
        return next();
    }

    // The next line the machine sent, as an object; empty after five seconds of silence.
    QJsonObject next() {
        if (!waitUntil([this] { return buffer_.contains('\n'); }))
            return {};
        const qsizetype end = buffer_.indexOf('\n');
        const QJsonObject message = QJsonDocument::fromJson(buffer_.left(end)).object();
        // Removes the newline too and keeps later lines for the next call.
        buffer_.remove(0, end + 1);
        return message;
    }

    void close() { socket_.disconnectFromServer(); }

private:
    QLocalSocket socket_;
    QByteArray buffer_;
    bool connected_ = false;
    int id_ = 0;
};

class MachineServerTest : public testing::Test {
protected:
    MachineServerTest() : mac_(SimulatedMacProfile::defaultProfile(), clock_), service_(mac_), server_(service_) {
        path_ = paths::simulatedMacSocket();
        QString error;
        listening_ = server_.listen(path_, &error);
        EXPECT_TRUE(listening_) << qPrintable(error);
    }

    // The order of these members matters: the machine needs the clock, the service the machine and
    // the server the service. Destruction runs the other way, so the server goes first.
    testsupport::TestRoot root_;
    ManualScheduler clock_;
    SimulatedMac mac_;
    MachineService service_;
    MachineServer server_;
    QString path_;
    bool listening_ = false;
};

} // namespace

TEST_F(MachineServerTest, AnswersMalformedAndOversizedRequestsAndKeepsServing) {
    LineClient client(path_);
    ASSERT_TRUE(client.connected());
    const QJsonObject before = mac_.stateJson();

    client.send("this is not json\n");
    EXPECT_EQ(client.next()["error"].toObject()["code"].toString(), "malformed");

    // Over the cap and still without a line end: answered once, the rest skipped up to its end.
    client.send(QByteArray(70 * 1024, 'x'));
    EXPECT_EQ(client.next()["error"].toObject()["code"].toString(), "too_large");
    // Ends the oversized line begun above. Were these bytes taken as a new request, their error
    // would arrive first and be mistaken for the reply below.
    client.send(QByteArray(10 * 1024, 'y') + "\n");

    const QJsonObject reply = client.request("control.state");
    EXPECT_TRUE(reply["ok"].toBool());
    // Raw sends do not advance the client's counter, so the first real request has id 1.
    EXPECT_EQ(reply["id"].toInt(), 1);
    EXPECT_EQ(reply["result"].toObject(), before);
}

TEST_F(MachineServerTest, TwoClientsSeeTheSameMachineAndSubscribersGetItsEvents) {
    LineClient controller(path_);
    LineClient reader(path_);
    ASSERT_TRUE(controller.connected() && reader.connected());
    ASSERT_TRUE(reader.request("subscribe")["ok"].toBool());

    ASSERT_TRUE(controller.request("control.unplug")["ok"].toBool());
    const QJsonObject event = reader.next();
    EXPECT_EQ(event["event"].toString(), "powerSources");

    const QJsonObject sources = reader.request("power.sources")["result"].toObject();
    EXPECT_EQ(sources["sources"].toArray().at(0).toObject()["Power Source State"].toString(), "Battery Power");
}

TEST_F(MachineServerTest, AClientsAssertionsEndWithItsConnection) {
    {
        LineClient daemon(path_);
        const QJsonObject created = daemon.request(
            "power.createAssertion", {{"type", "DisableInflow"}, {"name", "BrenmoralixDischarge"}, {"level", 255}});
        ASSERT_EQ(created["result"].toObject()["status"].toInt(), 0);
        ASSERT_EQ(mac_.assertions().size(), 1);
        // Client and server run in the same process, so the peer's pid is the test's own.
        EXPECT_EQ(mac_.assertions()[0].pid, QCoreApplication::applicationPid())
            << "holder from the socket's credentials";
        daemon.close();
    }
    // The server learns of the disconnect through the event loop, so the release has to be waited
    // for.
    EXPECT_TRUE(waitUntil([this] { return mac_.assertions().isEmpty(); }));
    EXPECT_TRUE(waitUntil([this] { return server_.clientCount() == 0; }));
}

TEST_F(MachineServerTest, RefusesToStartWhereAnotherMachineAnswers) {
    SimulatedMac second(SimulatedMacProfile::defaultProfile(), clock_);
    MachineService service(second);
    // A second machine and service of its own, so only the socket path is contested.
    MachineServer other(service);
    QString error;
    EXPECT_FALSE(other.listen(path_, &error));
    EXPECT_TRUE(error.contains("already running"));
}
