#include "BrenmoralixDaemon/service/ClientStatePush.h"

#include <gtest/gtest.h>

namespace {

using platform::ipc::Connection;
using platform::ipc::ConnectionPtr;

// A connection that is never resumed: it only stands for a client.
ConnectionPtr client() {
    return Connection::toService(QStringLiteral("app.brenmoralix.test"));
}

KXBatteryState recordAt(double percentage) {
    KXBatteryState record;
    record.percentage = percentage;
    return record;
}

TEST(ClientStatePush, AClientIsSentOnlyRecordsItDoesNotHave) {
    ClientStatePush push;
    const ConnectionPtr first = client();
    const ConnectionPtr second = client();
    using List = std::vector<ConnectionPtr>;

    EXPECT_EQ(push.recipients(recordAt(80), {first, second}), (List{first, second})) << "the first record";
    EXPECT_EQ(push.recipients(recordAt(80), {first, second}), List{}) << "the same record again";
    EXPECT_EQ(push.recipients(recordAt(79), {first, second}), (List{first, second})) << "a changed record";

    // A client accepted meanwhile gets the next record although it did not change; the others not.
    const ConnectionPtr newcomer = client();
    EXPECT_EQ(push.recipients(recordAt(79), {first, second, newcomer}), List{newcomer});
    EXPECT_EQ(push.recipients(recordAt(79), {first, second, newcomer}), List{});

    // A client that left and came back is a new connection: it gets the record again.
    EXPECT_EQ(push.recipients(recordAt(79), {second}), List{});
    EXPECT_EQ(push.recipients(recordAt(79), {first, second}), List{first});
}

TEST(ClientStatePush, AnyFieldMakesTheRecordNew) {
    ClientStatePush push;
    const ConnectionPtr only = client();
    KXBatteryState record = recordAt(80);
    push.recipients(record, {only});
    record.powerDrainJSON = QStringLiteral("{\"totalDrainWatts\":9}");
    EXPECT_EQ(push.recipients(record, {only}).size(), 1u);
    record.calibrationMinutesRemaining = 42;
    EXPECT_EQ(push.recipients(record, {only}).size(), 1u);
    EXPECT_TRUE(push.recipients(record, {only}).empty());
}

TEST(ClientStatePush, AConnectionMadeWhereAGoneOneLivedIsNew) {
    ClientStatePush push;
    ConnectionPtr gone = client();
    push.recipients(recordAt(80), {gone});
    gone.reset();
    // Wherever the allocator puts it, the new client is not taken for the old one.
    const ConnectionPtr successor = client();
    EXPECT_EQ(push.recipients(recordAt(80), {successor}), std::vector<ConnectionPtr>{successor});
}

} // namespace
