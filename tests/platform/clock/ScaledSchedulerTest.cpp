#include "platform/clock/ScaledScheduler.h"
#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

#include <string>

using platform::ManualScheduler;
using platform::ScaledScheduler;
using platform::seconds;

// Ten times as fast: the minute's timer, a queue's delayed job and the clocks all keep pace.
TEST(ScaledScheduler, TimeAndEveryWaitRunTheScaleFaster) {
    ManualScheduler machine;
    ScaledScheduler scaled(machine, 10);
    const auto monotonicStart = scaled.monotonicNow();
    const auto wallStart = scaled.wallNow();
    std::string order;
    auto tick = scaled.repeating(seconds(60), [&] { order += "t"; });
    scaled.postAfter(seconds(295), [&] { order += "e"; });
    const auto queue = scaled.makeSerialQueue(QStringLiteral("app.brenmoralix.test"));
    queue->asyncAfter(seconds(100), [&] { order += "q"; });

    machine.advance(seconds(5.9));
    EXPECT_EQ(order, "");
    machine.advance(seconds(0.1));
    EXPECT_EQ(order, "t");
    EXPECT_EQ(scaled.monotonicNow() - monotonicStart, seconds(60));
    EXPECT_EQ(scaled.wallNow() - wallStart, seconds(60));
    machine.advance(seconds(24));
    EXPECT_EQ(order, "tqtttet");
    tick.cancel();
}

TEST(ScaledScheduler, OnlyAScaleAboveOneIsTaken) {
    struct Case {
        const char* variable;
        std::optional<double> scale;
    };
    const Case cases[] = {{"", std::nullopt},  {"10", 10.0},         {"2.5", 2.5},           {"1", std::nullopt},
                          {"0", std::nullopt}, {"-4", std::nullopt}, {"fast", std::nullopt}, {"1e9", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(ScaledScheduler::scaleFrom(c.variable), c.scale) << c.variable;
}
