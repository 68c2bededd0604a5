/*
 * Checks how the power supply readers turn a driver's attributes into the battery descriptions and
 * registry properties seen on a Mac. A test bed provides a battery and an adapter whose attributes
 * a test sets, removes or announces; the readers take no reference to it, yet their next read
 * shows the change. The bed is declared ahead of the reader and so outlives it. Much of the work
 * is in units, since attributes in millionths become mV, mA, mW, mAh and minutes, and in what is
 * left out when a figure is missing or out of range.
 */
#include "platform/power/PowerSupplySources.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tools/harness/EventLoopWait.h"

#include <gtest/gtest.h>

using namespace platform::power;

namespace {

using Battery = PowerSupplyTestBed::Battery;

} // namespace

TEST(PowerSupplyClassTest, FindsTheSystemBatteryAndLeavesADevicesBatteryAlone) {
    PowerSupplyTestBed bed(Battery::NoControl);
    const PowerSupplyClass supplies;
    const auto battery = supplies.battery();
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->name, "BAT0");
    ASSERT_EQ(supplies.adapters().size(), 1);
    EXPECT_EQ(supplies.adapters().first().name, "AC");

    // A wireless mouse's battery is no battery of the machine's.
    bed.setAttribute(QStringLiteral("BAT0"), QStringLiteral("scope"), QStringLiteral("Device"));
    // The same supplies object notices the new scope, so the attribute is read again on each call
    // and not remembered from the first.
    EXPECT_FALSE(supplies.battery());
}

TEST(PowerSupplyClassTest, ReadsChoicesAndTheSelectedOne) {
    // Brackets mark the selected entry and are stripped from the list of choices; the order is
    // kept.
    EXPECT_EQ(PowerSupplyClass::choices(QStringLiteral("auto [inhibit-charge] force-discharge")),
              QStringList({"auto", "inhibit-charge", "force-discharge"}));
    EXPECT_EQ(PowerSupplyClass::selectedChoice(QStringLiteral("auto [inhibit-charge] force-discharge")),
              "inhibit-charge");
    // A lone word needs no brackets to count as selected. With two or more words and no brackets
    // there is no telling which is active, so the answer is unset.
    EXPECT_EQ(PowerSupplyClass::selectedChoice(QStringLiteral("auto")), "auto");
    EXPECT_FALSE(PowerSupplyClass::selectedChoice(QStringLiteral("auto inhibit-charge")));
}

TEST(PowerSupplySourcesTest, DescribesTheBatteryInTheShapesTheReadersTake) {
    PowerSupplyTestBed bed(Battery::NoControl);
    // Given in tenths of a degree Celsius. 31.2 °C is 304.35 K, or 3043.5 tenths of a kelvin,
    // which comes out as the 3044 expected below.
    bed.setAttribute(QStringLiteral("BAT0"), QStringLiteral("temp"), QStringLiteral("312"));
    PowerSupplySources sources;
    const BatteryReadout readout = sources.copyReadout();
    ASSERT_TRUE(readout.descriptions);
    ASSERT_EQ(readout.descriptions->size(), 1);
    const QVariantMap battery = readout.descriptions->first();
    EXPECT_EQ(battery["Type"].toString(), "InternalBattery");
    EXPECT_EQ(battery["Power Source State"].toString(), "AC Power");
    EXPECT_TRUE(battery["Is Charging"].toBool());
    // Agrees with the energy figures: 34.1 of 55.0 Wh is 62 percent.
    EXPECT_EQ(battery["Current Capacity"].toInt(), 62);
    // (55.0 - 34.1) Wh at 21 W.
    EXPECT_EQ(battery["Time to Full Charge"].toInt(), 60);
    EXPECT_EQ(battery["Time to Empty"].toInt(), 0);

    ASSERT_TRUE(readout.registryProperties);
    const QVariantMap registry = *readout.registryProperties;
    EXPECT_TRUE(registry["ExternalConnected"].toBool());
    EXPECT_EQ(registry["CurrentCapacity"].toInt(), 62);
    EXPECT_EQ(registry["MaxCapacity"].toInt(), 100);
    EXPECT_EQ(registry["Voltage"].toInt(), 12400);
    // 21 W at 12.4 V, flowing in.
    EXPECT_EQ(registry["Amperage"].toInt(), 1694);
    EXPECT_EQ(registry["CycleCount"].toInt(), 143);
    // Energy at the design voltage of 11.4 V.
    EXPECT_EQ(registry["DesignCapacity"].toInt(), 5000);
    // The full energy of 55.0 Wh converted the same way: 55.0 / 11.4 is 4.8246 Ah, or 4825 mAh.
    EXPECT_EQ(registry["AppleRawMaxCapacity"].toInt(), 4825);
    EXPECT_EQ(registry["Temperature"].toInt(), 3044); // 31.2 °C in tenths of a kelvin
    EXPECT_EQ(registry["AdapterDetails"].toMap()["Name"].toString(), "AC");
    // A mains adapter says nothing of its power.
    EXPECT_FALSE(registry["AdapterDetails"].toMap().contains("Watts"));

    bed.setAdapterOnline(false);
    // The driver's figure is positive in both directions. The negative amperage expected below
    // therefore has to come from the battery's state and not from this attribute.
    bed.setAttribute(QStringLiteral("BAT0"), QStringLiteral("power_now"), QStringLiteral("11000000"));
    const BatteryReadout unplugged = sources.copyReadout();
    EXPECT_EQ(unplugged.descriptions->first()["Power Source State"].toString(), "Battery Power");
    EXPECT_FALSE(unplugged.descriptions->first()["Is Charging"].toBool());
    // 34.1 / 11 is 3.1 hours, which is 186 minutes.
    EXPECT_EQ(unplugged.descriptions->first()["Time to Empty"].toInt(), 186); // 34.1 Wh at 11 W
    EXPECT_LT(unplugged.registryProperties->value("Amperage").toInt(), 0);
    EXPECT_FALSE(unplugged.registryProperties->contains("AdapterDetails"));
}

// What an online adapter measures it gives comes as the machine's input power; its rating never does.
TEST(PowerSupplySourcesTest, AnAdaptersMeasuredInputComesAsTheInputPower) {
    PowerSupplyTestBed bed(Battery::NoControl);
    PowerSupplySources sources;
    // Takes a fresh readout at every call and keeps a missing key apart from a measured zero. It
    // dereferences the registry properties, so the bed must have a battery.
    const auto powerIn = [&sources]() -> std::optional<int> {
        const QVariantMap telemetry = sources.copyReadout().registryProperties->value("PowerTelemetryData").toMap();
        if (!telemetry.contains("SystemPowerIn"))
            return std::nullopt;
        return telemetry["SystemPowerIn"].toInt();
    };
    // The two ratings multiply to 65 W. If they were taken for a measurement, the key would appear
    // with 65000.
    bed.setAttribute(QStringLiteral("AC"), QStringLiteral("voltage_max"), QStringLiteral("20000000"));
    bed.setAttribute(QStringLiteral("AC"), QStringLiteral("current_max"), QStringLiteral("3250000"));
    EXPECT_FALSE(powerIn()) << "a rating is no measure";

    bed.setAttribute(QStringLiteral("AC"), QStringLiteral("voltage_now"), QStringLiteral("20000000"));
    bed.setAttribute(QStringLiteral("AC"), QStringLiteral("current_now"), QStringLiteral("1500000"));
    EXPECT_EQ(powerIn(), 30000); // 20 V at 1.5 A, in mW
    // Voltage and current are still there and still give 30000, so this shows that a direct power
    // reading takes precedence over their product.
    bed.setAttribute(QStringLiteral("AC"), QStringLiteral("power_now"), QStringLiteral("28500000"));
    EXPECT_EQ(powerIn(), 28500);

    // The measured attributes stay in place; going offline is enough to drop the figure.
    bed.setAdapterOnline(false);
    EXPECT_FALSE(powerIn()) << "an adapter offline gives nothing";
}

TEST(PowerSupplySourcesTest, LeavesOutWhatTheDriverDoesNotReport) {
    PowerSupplyTestBed bed(Battery::NoControl);
    // Three kinds of gap follow from these removals: no rate means no amperage and no time, no
    // voltage means no voltage key, and the two counters simply go missing. The charge survives
    // because it depends on none of them.
    for (const char* attribute : {"power_now", "cycle_count", "energy_full_design", "voltage_now"})
        bed.removeAttribute(QStringLiteral("BAT0"), QString::fromLatin1(attribute));
    PowerSupplySources sources;
    const BatteryReadout readout = sources.copyReadout();
    const QVariantMap battery = readout.descriptions->first();
    EXPECT_EQ(battery["Current Capacity"].toInt(), 62);
    EXPECT_FALSE(battery.contains("Time to Full Charge"));
    const QVariantMap registry = *readout.registryProperties;
    // Temperature is not removed above: this battery has no such reading unless a test sets temp.
    // A missing figure means a missing key, so a reader cannot mistake it for zero.
    for (const char* key : {"Amperage", "Voltage", "CycleCount", "DesignCapacity", "Temperature"})
        EXPECT_FALSE(registry.contains(QString::fromLatin1(key))) << key;
    EXPECT_TRUE(registry.contains("AppleRawMaxCapacity")); // at the design voltage, still reported
}

// A capacity outside 0–100 is no charge: the driver's energy figures give it where they can, and
// nothing does where they cannot.
TEST(PowerSupplySourcesTest, ACapacityOutOfRangeCountsAsUnknown) {
    PowerSupplyTestBed bed(Battery::NoControl);
    PowerSupplySources sources;
    // One value far above the range, one below it, and 101 as the first value past the upper end.
    for (const char* capacity : {"999", "-5", "101"}) {
        bed.setAttribute(QStringLiteral("BAT0"), QStringLiteral("capacity"), QString::fromLatin1(capacity));
        const BatteryReadout readout = sources.copyReadout();
        EXPECT_EQ(readout.descriptions->first()["Current Capacity"].toInt(), 62) << capacity; // 34.1 of 55 Wh
        EXPECT_EQ(readout.registryProperties->value("CurrentCapacity").toInt(), 62) << capacity;
    }
    // The capacity still holds the 101 left by the loop. With the present energy gone as well,
    // nothing is left to work out a charge from, and both keys disappear.
    bed.removeAttribute(QStringLiteral("BAT0"), QStringLiteral("energy_now"));
    const BatteryReadout readout = sources.copyReadout();
    EXPECT_FALSE(readout.descriptions->first().contains("Current Capacity"));
    EXPECT_FALSE(readout.registryProperties->contains("CurrentCapacity"));

    // The upper end belongs to the range. The energy figure is still missing, so this 100 can come
    // from the capacity alone.
    bed.setAttribute(QStringLiteral("BAT0"), QStringLiteral("capacity"), QStringLiteral("100"));
    EXPECT_EQ(sources.copyReadout().registryProperties->value("CurrentCapacity").toInt(), 100);
}

// A driver names its device as it likes: the name reaches the readings escaped and bounded, never
// byte for byte.
TEST(PowerSupplySourcesTest, AnAdaptersHostileNameIsEscapedAndBounded) {
    PowerSupplyTestBed bed(Battery::NoControl);
    // The first part is 24 bytes, among them a newline and an escape character. With 220 more the
    // name has 244 bytes, far over the 64 characters allowed in the reading.
    const QByteArray hostile = "AC\n[STARTUP] forged\x1b[31m" + QByteArray(220, 'x');
    bed.addAdapter(hostile);
    PowerSupplySources sources;
    const QString name = sources.copyReadout().registryProperties->value("AdapterDetails").toMap()["Name"].toString();
    // The doubled backslashes stand for one visible backslash: the newline arrives as the four
    // characters \x0a, so it can neither break a line nor start a terminal sequence.
    EXPECT_TRUE(name.startsWith(QStringLiteral("AC\\x0a[STARTUP] forged\\x1b[31mxxx"))) << name.toStdString();
    EXPECT_TRUE(name.endsWith(QStringLiteral("…"))) << name.toStdString();
    // The bound applies to the text after escaping and includes the ellipsis that marks the cut.
    EXPECT_LE(name.size(), 64) << name.toStdString();
    EXPECT_EQ(PowerSupplyClass::shownName(QStringLiteral("AC")), "AC");
}

TEST(PowerSupplySourcesTest, AMachineWithoutABatteryHasNoInternalBattery) {
    PowerSupplyTestBed bed(Battery::Absent);
    PowerSupplySources sources;
    const BatteryReadout readout = sources.copyReadout();
    ASSERT_TRUE(readout.descriptions);
    // The list is present but empty, while the registry properties are unset. These are the same
    // shapes the simulated desktop machine gives.
    EXPECT_TRUE(readout.descriptions->isEmpty());
    EXPECT_FALSE(readout.registryProperties);
}

TEST(PowerSupplySourcesTest, AKernelEventForTheClassRunsTheChangeHandler) {
    PowerSupplyTestBed bed(Battery::FullControl);
    PowerSupplySources sources;
    int changes = 0;
    ASSERT_TRUE(sources.setChangeHandler([&changes] { ++changes; }));
    bed.setAdapterOnline(false);
    // Unlike the tests with a manual clock, this one waits for a real event, up to a limit. It
    // asks for at least one call because a single change may be announced more than once.
    ASSERT_TRUE(harness::waitFor([&changes] { return changes > 0; }, 20000));
    EXPECT_EQ(sources.copyDescriptions()->first()["Power Source State"].toString(), "Battery Power");

    // Replaced: later events reach the new handler only.
    const int seen = changes;
    int later = 0;
    ASSERT_TRUE(sources.setChangeHandler([&later] { ++later; }));
    bed.announceChange(QStringLiteral("BAT0"));
    ASSERT_TRUE(harness::waitFor([&later] { return later > 0; }, 20000));
    EXPECT_EQ(changes, seen);
}
