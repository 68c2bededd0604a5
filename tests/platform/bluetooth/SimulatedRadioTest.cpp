#include "platform/bluetooth/SimulatedCentral.h"
#include "platform/bluetooth/SimulatedPeripheral.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/MachineServer.h"
#include "tests/support/TestRoot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace platform;
using namespace platform::bluetooth;
using namespace platform::simmac;

namespace {

const QString kService = QStringLiteral("E20A39F4-73F5-4BC4-A12F-17D1AD07A961");
const QString kValue = QStringLiteral("08590F7E-DB05-467E-8757-72F6FAEB13D4");
const QString kInbox = QStringLiteral("C1F4A2E8-5D63-4B17-9E2A-7F8B0C3D6E91");

// Runs the event loop until `done` holds, for at most ten seconds.
template <typename Predicate> bool waitUntil(Predicate done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Records what the peripheral hears, from whichever thread its queue runs on, and takes every write.
class RecordingDelegate final : public PeripheralDelegate {
public:
    void radioStateChanged(RadioState state) override {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    void centralSubscribed(CentralId central, const QString&) override {
        std::lock_guard lock(mutex);
        subscribed.push_back(central);
    }
    void centralUnsubscribed(CentralId central, const QString&) override {
        std::lock_guard lock(mutex);
        unsubscribed.push_back(central);
    }
    void readServed(CentralId, const QString&, int offset, int, AttError) override {
        std::lock_guard lock(mutex);
        readOffsets.push_back(offset);
    }
    std::vector<AttError> writesReceived(const std::vector<WriteRequest>& batch) override {
        std::lock_guard lock(mutex);
        writes.insert(writes.end(), batch.begin(), batch.end());
        std::vector<AttError> answers;
        for (const WriteRequest& request : batch)
            answers.push_back(request.characteristic == kInbox ? AttError::Success : AttError::AttributeNotFound);
        return answers;
    }

    template <typename T> T read(const T& field) {
        std::lock_guard lock(mutex);
        return field;
    }

    std::mutex mutex;
    std::vector<RadioState> states;
    std::vector<CentralId> subscribed;
    std::vector<CentralId> unsubscribed;
    std::vector<int> readOffsets;
    std::vector<WriteRequest> writes;
};

// A machine's socket served from a thread of its own.
class MachineThread {
public:
    MachineThread(MachineService& service, const QString& path) {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_,
            [&] {
                server_ = std::make_unique<MachineServer>(service);
                listening_ = server_->listen(path, nullptr);
            },
            Qt::BlockingQueuedConnection);
    }
    ~MachineThread() {
        QMetaObject::invokeMethod(
            &context_, [&] { server_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool listening() const { return listening_; }

    // The machine answers nothing until `resume`, as a machine starved on a loaded host.
    void pause() {
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                paused_.release();
                resume_.acquire();
            },
            Qt::QueuedConnection);
        paused_.acquire();
    }
    void resume() { resume_.release(); }

private:
    QSemaphore paused_;
    QSemaphore resume_;
    QThread thread_;
    QObject context_;
    std::unique_ptr<MachineServer> server_;
    bool listening_ = false;
};

// A simulated Mac whose machine serves its socket (named `socketName` in the test's folder) from a
// thread of its own, as the simulator program would, since the channels here wait for their
// answers on this thread.
struct ServedMac {
    ServedMac(Scheduler& clock, const QString& socketName)
        : mac(SimulatedMacProfile::defaultProfile(), clock), service(mac),
          path(paths::temporaryDir() + "/" + socketName), server(service, path) {}

    SimulatedMac mac;
    MachineService service;
    const QString path;
    MachineThread server;
};

void publish(GattPeripheral& peripheral, const QString& name) {
    peripheral.addService(GattService{kService,
                                      true,
                                      {{kValue, quint8(property::kRead | property::kNotify), permission::kReadable},
                                       {kInbox, property::kWrite, permission::kWriteable}}});
    peripheral.setValue(kValue, AttributeValue{QByteArray("0123456789abcdefghijklmnopqrstuvwxyz")});
    peripheral.startAdvertising(Advertisement{{kService}, name});
}

// A program's peripheral over `channel`, on the air under `name` once it has heard its radio.
void startPeripheral(std::unique_ptr<SimulatedPeripheral>& peripheral, std::shared_ptr<machine::MachineChannel> channel,
                     RecordingDelegate& delegate, const QString& name) {
    peripheral = std::make_unique<SimulatedPeripheral>(std::move(channel),
                                                       Scheduler::shared().makeSerialQueue("test.ble"), delegate);
    ASSERT_TRUE(waitUntil([&] { return !delegate.read(delegate.states).empty(); }));
    publish(*peripheral, name);
}

// One simulated Mac served on its socket, and the delegate of a program's peripheral on it.
class SimulatedRadioOnSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(served.server.listening()); }

    testsupport::TestRoot root;
    ManualScheduler clock;
    ServedMac served{clock, "mac.sock"};
    RecordingDelegate delegate;
    std::unique_ptr<SimulatedPeripheral> peripheral;
};

// Two simulated Macs, each its own program with its own socket: a program near Mac B reaches B's
// radio through B's socket, and sees nothing of it on A's.
TEST(SimulatedRadio, TwoMachinesMeetThroughTheMachineSocket) {
    testsupport::TestRoot root;
    ManualScheduler clock;
    ServedMac macA(clock, "a.sock");
    ServedMac macB(clock, "b.sock");
    ASSERT_TRUE(macA.server.listening() && macB.server.listening());
    const QString& pathA = macA.path;
    const QString& pathB = macB.path;

    RecordingDelegate delegate;
    std::unique_ptr<SimulatedPeripheral> peripheral;
    ASSERT_NO_FATAL_FAILURE(
        startPeripheral(peripheral, std::make_shared<machine::SocketChannel>(pathB), delegate, "Mac B"));
    EXPECT_EQ(delegate.read(delegate.states).front(), RadioState::PoweredOn);

    SimulatedCentral nearA(std::make_shared<machine::SocketChannel>(pathA));
    EXPECT_TRUE(nearA.scan().empty());

    auto nearB = std::make_unique<SimulatedCentral>(std::make_shared<machine::SocketChannel>(pathB));
    const auto found = nearB->scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].localName, "Mac B");
    const auto macBPeripheral = found[0].peripheral;
    ASSERT_TRUE(nearB->connect(macBPeripheral));
    EXPECT_EQ(nearB->readLong(macBPeripheral, kValue).value, "0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(waitUntil([&] { return delegate.read(delegate.readOffsets) == std::vector<int>{0, 22}; }));

    ASSERT_TRUE(nearB->subscribe(macBPeripheral, kValue));
    ASSERT_TRUE(waitUntil([&] { return delegate.read(delegate.subscribed).size() == 1; }));
    EXPECT_TRUE(peripheral->notify(kValue, QByteArray(1, '\x01'), std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return nearB->notifications().size() == 1; }));
    EXPECT_EQ(nearB->notifications()[0].value, QByteArray(1, '\x01'));

    const auto requests = nearB->write(macBPeripheral, {{kInbox, "first"}, {kInbox, "second"}, {kValue, "no"}});
    ASSERT_TRUE(requests);
    ASSERT_TRUE(waitUntil([&] { return nearB->writeStatus(requests->at(1)).has_value(); }));
    EXPECT_EQ(nearB->writeStatus(requests->at(0)), 0);
    EXPECT_EQ(nearB->writeStatus(requests->at(2)), 0x0A) << "the peripheral's owner answers every write";
    const auto writes = delegate.read(delegate.writes);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value, "first");
    EXPECT_EQ(writes[1].value, "second");

    // The phone's program ends: its subscription goes with it.
    nearB.reset();
    EXPECT_TRUE(waitUntil([&] { return delegate.read(delegate.unsubscribed).size() == 1; }));
}

// A phone's first write right after it opened its central, before a turn of the main loop made its
// subscription: the peripheral's answer would be announced to nobody, so the write is not sent; once
// the central hears the machine, the same write is answered.
TEST_F(SimulatedRadioOnSocket, AWriteWaitsUntilTheCentralHearsItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(
        startPeripheral(peripheral, std::make_shared<machine::SocketChannel>(served.path), delegate, "Mac"));

    SimulatedCentral phone(std::make_shared<machine::SocketChannel>(served.path));
    const auto found = phone.scan();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(phone.connect(found[0].peripheral));
    EXPECT_FALSE(phone.isReceivingEvents());
    EXPECT_FALSE(phone.write(found[0].peripheral, {{kInbox, "early"}}));

    ASSERT_TRUE(waitUntil([&] { return phone.isReceivingEvents(); }));
    const auto requests = phone.write(found[0].peripheral, {{kInbox, "late"}});
    ASSERT_TRUE(requests);
    EXPECT_TRUE(waitUntil([&] { return phone.writeStatus(requests->at(0)).has_value(); }));
    EXPECT_EQ(phone.writeStatus(requests->at(0)), 0);
    const auto writes = delegate.read(delegate.writes);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, "late");
}

// A machine too busy to answer a request in time (a starved one on a loaded host) still holds the
// radio of the program that gave up on the answer: its peripheral stays on the air with what it
// published, a phone's write to it is answered, and the program's next request gets its own answer.
TEST_F(SimulatedRadioOnSocket, APeripheralOutlivesARequestTheMachineAnsweredTooLate) {
    // Short enough to give up on the paused machine quickly, long enough for every answer of a
    // machine that runs.
    const auto channel = std::make_shared<machine::SocketChannel>(served.path, std::chrono::seconds(3));
    ASSERT_NO_FATAL_FAILURE(startPeripheral(peripheral, channel, delegate, "Mac"));

    served.server.pause();
    EXPECT_TRUE(channel->call(QStringLiteral("system.info")).isUnavailable());
    served.server.resume();
    const machine::MachineReply next = channel->call(QStringLiteral("thermal.state"));
    ASSERT_TRUE(next.ok) << next.errorMessage.toStdString();
    EXPECT_TRUE(next.result.contains("state") && !next.result.contains("model")) << "the late answer is not taken";

    SimulatedCentral phone(std::make_shared<machine::SocketChannel>(served.path));
    const auto found = phone.scan();
    ASSERT_EQ(found.size(), 1u) << "the peripheral went with the request";
    ASSERT_TRUE(phone.connect(found[0].peripheral));
    EXPECT_EQ(phone.readLong(found[0].peripheral, kValue).value, "0123456789abcdefghijklmnopqrstuvwxyz");
    ASSERT_TRUE(waitUntil([&] { return phone.isReceivingEvents(); }));
    const auto requests = phone.write(found[0].peripheral, {{kInbox, "after"}});
    ASSERT_TRUE(requests);
    EXPECT_TRUE(waitUntil([&] { return phone.writeStatus(requests->at(0)) == 0; }));
}

// What the radio refuses, and what stays as it was after.
TEST(SimulatedRadio, RefusesWhatAClientMayNotDo) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    auto peripheralChannel = std::make_shared<InProcessChannel>(mac, clock);
    auto otherChannel = std::make_shared<InProcessChannel>(mac, clock);
    RecordingDelegate delegate;
    SimulatedPeripheral peripheral(peripheralChannel, std::make_shared<MainQueueStrand>(clock, "test.ble"), delegate);
    publish(peripheral, "Mac");
    const auto handle = peripheralChannel->call("radio.peripheral.open").result.value("handle").toDouble();
    SimulatedCentral central(otherChannel);
    const auto target = central.scan().at(0).peripheral;
    const auto unconnected = otherChannel->call("radio.central.open").result.value("handle").toDouble();

    struct Case {
        const char* what;
        QString op;
        QJsonObject args;
        QString code;
    };
    const std::vector<Case> cases = {
        {"another client's peripheral",
         "radio.peripheral.setValue",
         {{"handle", handle}, {"characteristic", kValue}, {"value", "AA=="}},
         "refused"},
        {"a read before connecting",
         "radio.central.read",
         {{"handle", unconnected}, {"peripheral", double(target)}, {"characteristic", kValue}, {"offset", 0}},
         "refused"},
        {"no handle", "radio.central.scan", {}, "bad_args"},
        {"unknown operation", "radio.fly", {{"handle", unconnected}}, "unknown_op"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const machine::MachineReply reply = otherChannel->call(c.op, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.errorCode, c.code);
    }
    EXPECT_EQ(peripheralChannel->call("radio.peripheral.fly", {{"handle", handle}}).errorCode, "unknown_op")
        << "a request a peripheral does not know";
    ASSERT_TRUE(central.connect(target));
    EXPECT_EQ(central.readLong(target, kValue).value, "0123456789abcdefghijklmnopqrstuvwxyz");
    EXPECT_FALSE(central.write(target, std::vector<SimulatedCentral::Write>(33, {kInbox, "x"})))
        << "a batch over the bound";
    EXPECT_FALSE(central.subscribe(target, kInbox)) << "a characteristic that does not notify";
}

} // namespace
