#include "BrenmoralixDaemon/control/RecentBatteryEntry.h"
#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

namespace {

using platform::power::kPowerSourceClass;
using platform::power::kSmartBatteryClass;

// Numbers its answers, so a test sees which read came back.
class NumberedRegistry final : public platform::power::BatteryRegistry {
public:
    std::optional<QVariantMap> copyProperties(const QString&) override {
        ++reads;
        if (!present)
            return std::nullopt;
        return QVariantMap{{QStringLiteral("read"), reads}};
    }
    int reads = 0;
    bool present = true;
};

int readNumber(const std::optional<QVariantMap>& properties) {
    return properties ? properties->value(QStringLiteral("read")).toInt() : 0;
}

TEST(RecentBatteryEntry, TheSmartBatteryTakesTheEntryReadInTheLastSecond) {
    platform::ManualScheduler clock;
    auto registry = std::make_shared<NumberedRegistry>();
    RecentBatteryEntry entry(registry, clock);

    EXPECT_EQ(readNumber(entry.copyProperties(kPowerSourceClass)), 1);
    clock.advance(platform::milliseconds(900));
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 1) << "the reader's read of a moment ago";
    EXPECT_EQ(readNumber(entry.copyProperties(kPowerSourceClass)), 2) << "the reader always asks";

    clock.advance(platform::seconds(1));
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 3) << "a second later the machine is asked";
    EXPECT_EQ(readNumber(entry.copyProperties(QStringLiteral("AppleSMC"))), 4) << "another entry is its own";
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 3);

    // A read that found no entry stands for nothing.
    registry->present = false;
    EXPECT_FALSE(entry.copyProperties(kPowerSourceClass));
    registry->present = true;
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 6);
}

} // namespace
