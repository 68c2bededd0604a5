#include "platform/smc/PowerSupplySmcClient.h"
#include "tests/support/PowerSupplyTestBed.h"
#include "tests/support/TestRoot.h"

#include <QFile>

#include <cerrno>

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

// The test bed's driver answers writes as the kernel's do, so that the tests here check the client
// against the kernel's contract rather than against a file that takes anything.
TEST(PowerSupplyTestBedDriver, RefusesWhatTheKernelRefuses) {
    PowerSupplyTestBed bed(Battery::FullControl);
    const power::PowerSupplyDevice battery = *power::PowerSupplyClass().battery();
    bed.setAttribute(kBat, "charge_control_start_threshold", "40");
    bed.setAttribute(kBat, "charge_control_end_threshold", "80");
    struct Case {
        const char* attribute;
        const char* value;
        int error;
    };
    const Case cases[] = {
        {"charge_control_end_threshold", "abc", EINVAL}, {"charge_control_end_threshold", "101", EINVAL},
        {"charge_control_end_threshold", "-5", EINVAL},  {"charge_control_end_threshold", "75.5", EINVAL},
        {"charge_control_end_threshold", "40", EINVAL},  {"charge_control_start_threshold", "80", EINVAL},
        {"charge_behaviour", "sleep", EINVAL},           {"charge_behaviour", "inhibit-charge", 0},
        {"charge_control_start_threshold", "70", 0},     {"charge_control_end_threshold", "90", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(power::PowerSupplyClass::write(battery, c.attribute, c.value).error, c.error)
            << c.attribute << "=" << c.value;
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "auto [inhibit-charge] force-discharge");
    EXPECT_EQ(bed.attribute(kBat, "charge_control_start_threshold"), "70");
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "90");
    bed.refuseWrites(kBat, "charge_behaviour", "EIO");
    EXPECT_EQ(power::PowerSupplyClass::write(battery, "charge_behaviour", "auto").error, EIO);
    EXPECT_EQ(bed.attribute(kBat, "charge_behaviour"), "auto [inhibit-charge] force-discharge");
    EXPECT_EQ(bed.writes(), (QStringList{"charge_behaviour=inhibit-charge", "charge_control_start_threshold=70",
                                         "charge_control_end_threshold=90"}));
}

// A refusal is answered again without asking the driver while the same write comes back within the
// wait after it; its reason is the kernel's, and the limit in force stays beside the one asked for.
TEST_F(PowerSupplySmcClientTest, ARefusedWriteIsNotAskedAgainAtOnce) {
    PowerSupplyTestBed bed(Battery::EndThresholdOnly);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    bed.refuseWrites(kBat, "charge_control_end_threshold", "EINVAL");
    EXPECT_EQ(write(client, "BCLM", 80), kIOReturnBadArgument);
    const qsizetype lines = log_.size();
    EXPECT_EQ(write(client, "BCLM", 80), kIOReturnBadArgument);
    EXPECT_EQ(log_.size(), lines) << "the driver was asked again";
    EXPECT_EQ(client.lastFailureReason(), "BAT0 refused charge_control_end_threshold=80: Invalid argument");
    const std::optional<LimitInForce> held = client.limitInForce();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->asked, 80);
    EXPECT_EQ(held->held, 100);
    EXPECT_EQ(held->refusal, "BAT0 refused charge_control_end_threshold=80: Invalid argument");

    // Another request is asked at once, and once taken, no refusal stands.
    bed.acceptWrites(kBat, "charge_control_end_threshold");
    EXPECT_EQ(write(client, "BCLM", 85), kIOReturnSuccess);
    EXPECT_EQ(client.limitInForce()->refusal, QString());
    EXPECT_EQ(bed.writes(), QStringList{"charge_control_end_threshold=85"});
}

// A driver that rounds shows the value it took: that is the limit in force, and reading the limit
// back gives the one written, not another program's change.
TEST_F(PowerSupplySmcClientTest, ALimitTheDriverRoundsReadsBackAsTheOneWritten) {
    PowerSupplyTestBed bed(Battery::EndThresholdOnly);
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    bed.roundWrites(kBat, "charge_control_end_threshold", {60, 80, 100});
    ASSERT_EQ(write(client, "BCLM", 77), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_end_threshold"), "80");
    EXPECT_EQ(read(client, "BCLM"), 77);
    EXPECT_FALSE(log_.join('\n').contains("another program")) << log_.join('\n').toStdString();
    EXPECT_EQ(log_.last(), "[HARDWARE] BAT0 holds 80%: the nearest this battery offers to 77%.");
    const std::optional<LimitInForce> held = client.limitInForce();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->held, 80);
    EXPECT_EQ(held->asked, 77);
    // Written again, it is left as it stands.
    bed.clearWrites();
    ASSERT_EQ(write(client, "BCLM", 77), kIOReturnSuccess);
    EXPECT_TRUE(bed.writes().isEmpty());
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

// The originals of a run that could not read the end threshold: the start is given back, the end is
// said to stay at no limit, and no line gives back an empty end.
TEST_F(PowerSupplySmcClientTest, AnEndThatCouldNotBeReadIsNotGivenBackAsEmpty) {
    PowerSupplyTestBed bed(Battery::FullControl);
    bed.setAttribute(kBat, "charge_control_start_threshold", "40");
    QFile file(originals_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"battery":"BAT0","charge_control_start_threshold":"0"})");
    file.close();
    PowerSupplySmcClient client = makeClient();
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.restoreOriginals(), kIOReturnSuccess);
    EXPECT_EQ(bed.attribute(kBat, "charge_control_start_threshold"), "0");
    const QString log = log_.join('\n');
    EXPECT_TRUE(log.contains("[HARDWARE] BAT0 thresholds given back: start 0")) << log.toStdString();
    EXPECT_TRUE(log.contains("[HARDWARE] BAT0 charge_control_end_threshold could not be read before the service's "
                             "first write: left at no limit."))
        << log.toStdString();
    EXPECT_FALSE(log.contains("end ,")) << log.toStdString();
}
