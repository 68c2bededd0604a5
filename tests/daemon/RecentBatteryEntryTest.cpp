/*
 * Checks when a smart battery read may be answered from the last one and when the machine must be
 * asked. A fake machine stamps each answer with a running count, and a manual clock moves time, so
 * the number that comes back tells a kept answer from a new one.
 */
#include "BrenmoralixDaemon/adapters/RecentBatteryEntry.h"
#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

namespace {

using platform::power::kPowerSourceClass;
using platform::power::kSmartBatteryClass;

// The machine, numbering its answers so a test sees which read came back.
class NumberedMachine final : public platform::power::BatteryRegistry, public platform::power::BatteryReadouts {
public:
    std::optional<QVariantMap> copyProperties(const QString&) override {
        ++reads;
        // The count has already gone up, so a read that finds no entry uses a number too: the
        // failed readout below is 6 and the next answer 7.
        if (!present)
            return std::nullopt;
        return QVariantMap{{QStringLiteral("read"), reads}};
    }
    platform::power::BatteryReadout copyReadout() override { return {QList<QVariantMap>{}, copyProperties({})}; }
    int reads = 0;
    bool present = true;
};

int readNumber(const std::optional<QVariantMap>& properties) {
    return properties ? properties->value(QStringLiteral("read")).toInt() : 0;
}

TEST(RecentBatteryEntry, TheSmartBatteryTakesTheEntryReadInTheLastSecond) {
    platform::ManualScheduler clock;
    auto machine = std::make_shared<NumberedMachine>();
    RecentBatteryEntry entry(machine, machine, clock);

    EXPECT_EQ(readNumber(entry.copyReadout().registryProperties), 1);
    clock.advance(platform::milliseconds(900));
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 1) << "the reader's readout of a moment ago";
    EXPECT_EQ(readNumber(entry.copyReadout().registryProperties), 2) << "the reader always asks";
    EXPECT_EQ(readNumber(entry.copyProperties(kPowerSourceClass)), 3) << "so does a read of the power source";

    clock.advance(platform::seconds(1));
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 4) << "a second later the machine is asked";
    EXPECT_EQ(readNumber(entry.copyProperties(QStringLiteral("AppleSMC"))), 5) << "another entry is its own";
    // The kept entry is still read 4: the lookup of another entry, number 5, did not replace it.
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 4);

    // A readout that found no entry stands for nothing.
    machine->present = false;
    EXPECT_FALSE(entry.copyReadout().registryProperties);
    machine->present = true;
    // The clock has not moved since read 4, so a 7 shows that the empty readout dropped the kept
    // entry.
    EXPECT_EQ(readNumber(entry.copyProperties(kSmartBatteryClass)), 7);
}

} // namespace
