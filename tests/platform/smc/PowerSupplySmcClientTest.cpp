#include "platform/smc/PowerSupplySmcClient.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tests/support/TestRoot.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::smc;
using Battery = PowerSupplyTestBed::Battery;

namespace {

const QString kBat = QStringLiteral("BAT0");

class PowerSupplySmcClientTest : public testing::Test {
protected:
    PowerSupplySmcClient makeClient() {
        return PowerSupplySmcClient(
            power::PowerSupplyClass(), originals_, [this] { return band_; },
            [this](const QString& line) { log_ << line; });
    }

    static IOReturn write(UserClient& client, const char* key, std::uint8_t value) {
        KeyInfo info;
        if (const IOReturn status = client.keyInfo(encodeKey(QString::fromLatin1(key)), info); status)
            return status;
        KeyBytes bytes{};
        bytes[0] = value;
        return client.writeBytes(encodeKey(QString::fromLatin1(key)), info, bytes);
    }

    static std::optional<int> read(UserClient& client, const char* key) {
        KeyInfo info;
        KeyBytes bytes{};
        if (client.keyInfo(encodeKey(QString::fromLatin1(key)), info) ||
            client.readBytes(encodeKey(QString::fromLatin1(key)), info, bytes))
            return std::nullopt;
        return bytes[0];
    }

    testsupport::TestRoot root_;
    QString originals_ = root_.filePath(QStringLiteral("thresholds.json"));
    int band_ = 2;
    QStringList log_;
};

struct Offer {
    Battery battery;
    bool discharge;
    const char* summary;
};

class PowerSupplySmcOfferTest : public PowerSupplySmcClientTest, public testing::WithParamInterface<Offer> {};

} // namespace

TEST_P(PowerSupplySmcOfferTest, OffersTheKeysWhoseAttributesTheDriverHas) {
    const Offer offer = GetParam();
    PowerSupplyTestBed bed(offer.battery);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    EXPECT_EQ(client.capabilities().summary(), offer.summary);
    KeyInfo info;
    // Keys every Mac has; the discharge only where the driver can.
    for (const char* key : {"BCLM", "CH0B", "CH0C"})
        EXPECT_EQ(client.keyInfo(encodeKey(key), info), kIOReturnSuccess) << key;
    EXPECT_EQ(client.keyInfo(encodeKey("CH0I"), info) == kIOReturnSuccess, offer.discharge);
    // Keys of a Mac's firmware that no power-supply attribute carries.
    for (const char* key : {"CHTE", "CHLS", "ACLC"})
        EXPECT_EQ(client.keyInfo(encodeKey(key), info), kIOReturnNotFound) << key;
}

INSTANTIATE_TEST_SUITE_P(Drivers, PowerSupplySmcOfferTest,
                         testing::Values(Offer{Battery::FullControl, true,
                                               "end threshold, start threshold, inhibit-charge, force-discharge"},
                                         Offer{Battery::EndThresholdOnly, false, "end threshold"},
                                         Offer{Battery::NoControl, false, "none"}));

// Without its attribute a control keeps its factory value: that reads back and is taken again (a
// reset succeeds), anything else is refused.
TEST_F(PowerSupplySmcClientTest, AControlTheDriverLacksHoldsItsFactoryValue) {
    PowerSupplyTestBed bed(Battery::NoControl);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    EXPECT_EQ(read(client, "BCLM"), 100);
    EXPECT_EQ(read(client, "CH0B"), 0);
    EXPECT_EQ(write(client, "BCLM", 100), kIOReturnSuccess);
    EXPECT_EQ(write(client, "CH0B", 0), kIOReturnSuccess);
    EXPECT_EQ(write(client, "BCLM", 80), 0xE00002C7u);
    EXPECT_EQ(write(client, "CH0B", 2), 0xE00002C7u);
    EXPECT_EQ(write(client, "CH0I", 1), kIOReturnNotFound);
    EXPECT_EQ(client.restoreOriginals(), kIOReturnSuccess);
    EXPECT_TRUE(bed.writes().isEmpty()) << bed.writes().join(' ').toStdString();
}

TEST_F(PowerSupplySmcClientTest, AMachineWithoutABatteryHasNoControllerToOpen) {
    PowerSupplyTestBed bed(Battery::Absent);
    PowerSupplySmcClient client = makeClient();
    EXPECT_EQ(client.open(), kIOReturnNotFound);
    EXPECT_FALSE(client.isOpen());
}

TEST_F(PowerSupplySmcClientTest, TheLimitSetsTheEndThresholdWithTheRechargeBandBelowIt) {
    PowerSupplyTestBed bed(Battery::FullControl);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(write(client, "BCLM", 80), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "80");
    EXPECT_EQ(bed.attribute(kBat, "charge_control_start_threshold"), "78");
    EXPECT_EQ(read(client, "BCLM"), 80);
    // Falling: the start goes first, so it is below the end at every step; rising: the end first.
    bed.clearWrites();
    ASSERT_EQ(write(client, "BCLM", 60), kIOReturnSuccess);
    EXPECT_EQ(bed.writes(), QStringList({"charge_control_start_threshold=58", "charge_control_end_threshold=60"}));
    bed.clearWrites();
    band_ = 5;
    ASSERT_EQ(write(client, "BCLM", 90), kIOReturnSuccess);
    EXPECT_EQ(bed.writes(), QStringList({"charge_control_end_threshold=90", "charge_control_start_threshold=85"}));
    // Outside the driver's percentages.
    EXPECT_EQ(write(client, "BCLM", 0), kIOReturnBadArgument);
    EXPECT_EQ(write(client, "BCLM", 101), kIOReturnBadArgument);
}

TEST_F(PowerSupplySmcClientTest, InhibitAndDischargeShareTheChargeBehaviour) {
    PowerSupplyTestBed bed(Battery::FullControl);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(write(client, "CH0B", 2), kIOReturnSuccess);
    ASSERT_EQ(write(client, "CH0C", 2), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "auto [inhibit-charge] force-discharge");
    EXPECT_EQ(read(client, "CH0B"), 2);
    ASSERT_EQ(write(client, "CH0I", 1), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "auto inhibit-charge [force-discharge]");
    EXPECT_EQ(read(client, "CH0I"), 1);
    // The discharge ends: the inhibit still asked for holds.
    ASSERT_EQ(write(client, "CH0I", 0), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "auto [inhibit-charge] force-discharge");
    ASSERT_EQ(write(client, "CH0B", 0), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "[auto] inhibit-charge force-discharge");
}

TEST_F(PowerSupplySmcClientTest, ARefusedWriteIsReportedWithTheKernelsReason) {
    PowerSupplyTestBed bed(Battery::EndThresholdOnly);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    bed.refuseWrites(kBat, "charge_control_end_threshold");
    EXPECT_NE(write(client, "BCLM", 80), kIOReturnSuccess);
    ASSERT_FALSE(log_.isEmpty());
    EXPECT_TRUE(log_.last().startsWith("[HARDWARE] BAT0 refused charge_control_end_threshold=80: "))
        << log_.last().toStdString();
}

// The limit written again is left alone, another program's value with it, until a read sees that
// value: the next write then puts the limit back.
TEST_F(PowerSupplySmcClientTest, AnotherProgramsChangeIsSeenOnReadBack) {
    PowerSupplyTestBed bed(Battery::FullControl);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(write(client, "BCLM", 80), kIOReturnSuccess);
    bed.clearWrites();
    ASSERT_EQ(write(client, "BCLM", 80), kIOReturnSuccess);
    EXPECT_TRUE(bed.writes().isEmpty()) << bed.writes().join(' ').toStdString();

    bed.setAttribute(kBat, "charge_control_end_threshold", "95");
    ASSERT_EQ(write(client, "BCLM", 80), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "95");
    EXPECT_EQ(read(client, "BCLM"), 95);
    EXPECT_TRUE(log_.contains("[HARDWARE] BAT0 charge_control_end_threshold is 95%, not the 80% the service wrote: "
                              "changed by another program."))
        << log_.join('\n').toStdString();
    ASSERT_EQ(write(client, "BCLM", 80), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "80");
}

TEST_F(PowerSupplySmcClientTest, TheOriginalsOfTheFirstRunAreGivenBackAndNeverAForcedBehaviour) {
    PowerSupplyTestBed bed(Battery::FullControl);
    // Another program's setting before the service came.
    bed.setAttribute(kBat, "charge_control_end_threshold", "90");
    bed.setAttribute(kBat, "charge_control_start_threshold", "75");
    {
        PowerSupplySmcClient first = makeClient();
        ASSERT_EQ(first.open(), kIOReturnSuccess);
        ASSERT_EQ(write(first, "BCLM", 60), kIOReturnSuccess);
        ASSERT_EQ(write(first, "CH0I", 1), kIOReturnSuccess);
    }                  // killed: nothing given back
    bed.clearWrites(); // the driver shows the behaviour in force
    PowerSupplySmcClient next = makeClient();
    ASSERT_EQ(next.open(), kIOReturnSuccess);
    // The next run takes over the discharge in force, and its writes keep the first run's originals.
    EXPECT_EQ(read(next, "CH0I"), 1);
    ASSERT_EQ(write(next, "BCLM", 70), kIOReturnSuccess);
    ASSERT_EQ(next.restoreOriginals(), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "90");
    EXPECT_EQ(bed.attribute(kBat, "charge_control_start_threshold"), "75");
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "[auto] inhibit-charge force-discharge");
    EXPECT_FALSE(QFile::exists(originals_));
}
