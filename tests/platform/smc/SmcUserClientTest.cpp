/*
 * Drives the SMC client against a simulated Mac held in the same process, and checks the status
 * codes it returns and the state left in the machine. The client talks to a channel and the
 * channel to the machine, so a test can inject a fault or read a value on the machine's side while
 * calling from the client's. Key names are encoded to numbers first, and key calls get through
 * after a successful open. A second fixture swaps in a machine with fewer keys.
 */
#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/smc/MachineSmcClient.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;
using namespace platform::smc;

namespace {

class SmcTest : public testing::Test {
protected:
    explicit SmcTest(SimulatedMacProfile profile = SimulatedMacProfile::defaultProfile())
        : mac_(std::move(profile), clock_), channel_(std::make_shared<InProcessChannel>(mac_, clock_)), smc_(channel_) {
    }

    // Looks the key up first and hands the machine's own size and type back with the write. A
    // failed lookup is returned as the result and no write is sent, so one status covers both
    // calls.
    IOReturn writeByte(const char* key, std::uint8_t value) {
        KeyInfo info;
        if (const IOReturn status = smc_.keyInfo(encodeKey(key), info); status != kIOReturnSuccess)
            return status;
        KeyBytes bytes{};
        bytes[0] = value;
        return smc_.writeBytes(encodeKey(key), info, bytes);
    }

    // The order of these members matters: the machine takes the clock, the channel takes both, and
    // the client takes the channel. Members are built top to bottom, so moving one above what it
    // needs would pass on an object not yet constructed.
    ManualScheduler clock_;
    SimulatedMac mac_;
    std::shared_ptr<InProcessChannel> channel_;
    MachineSmcClient smc_;
};

} // namespace

TEST(SmcKeys, EncodeFourCharactersAndNothingElse) {
    // The first character lands in the highest byte: B, C, L, M are 0x42, 0x43, 0x4C, 0x4D. A name
    // that is not four bytes long gives 0.
    EXPECT_EQ(encodeKey("BCLM"), 0x42434C4Du);
    EXPECT_EQ(encodeKey("CHTE"), 0x43485445u);
    EXPECT_EQ(encodeKey("BCL"), 0u);
    EXPECT_EQ(encodeKey("BCLMX"), 0u);
    EXPECT_EQ(encodeKey("BCL\u00e9"), 0u) << "five bytes in UTF-8";
    EXPECT_EQ(decodeKey(0x42434C4D), "BCLM");
    EXPECT_EQ(ioReturnHex(kIOReturnExclusiveAccess), "0xE00002C5");
}

TEST_F(SmcTest, AnswersNotOpenBeforeOpenAndAfterClose) {
    KeyInfo info;
    EXPECT_EQ(smc_.keyInfo(encodeKey("BCLM"), info), kIOReturnNotOpen);
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);
    EXPECT_EQ(smc_.keyInfo(encodeKey("BCLM"), info), kIOReturnSuccess);
    smc_.close();
    KeyBytes bytes{};
    // The info still comes from the lookup that succeeded, so the closed client is the cause of
    // the refusal.
    EXPECT_EQ(smc_.readBytes(encodeKey("BCLM"), info, bytes), kIOReturnNotOpen);
    EXPECT_EQ(smc_.writeBytes(encodeKey("BCLM"), info, bytes), kIOReturnNotOpen);
}

TEST_F(SmcTest, ReadsAndWritesKeysAndRecordsEveryWrite) {
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);
    ASSERT_EQ(writeByte("BCLM", 80), kIOReturnSuccess);
    ASSERT_EQ(writeByte("ACLC", 2), kIOReturnSuccess);
    KeyInfo info;
    ASSERT_EQ(smc_.keyInfo(encodeKey("BCLM"), info), kIOReturnSuccess);
    EXPECT_EQ(info.dataSize, 1u);
    // A type is a four-character code like a key, hence the trailing blank.
    EXPECT_EQ(decodeKey(info.dataType), "ui8 ");
    KeyBytes bytes{};
    ASSERT_EQ(smc_.readBytes(encodeKey("BCLM"), info, bytes), kIOReturnSuccess);
    EXPECT_EQ(bytes[0], 80);

    const auto log = mac_.smcWriteLog();
    // Two entries for two writes: the lookups and the read leave none.
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].key, "BCLM");
    EXPECT_EQ(log[0].bytes, QByteArray(1, char(80)));
    EXPECT_EQ(log[1].key, "ACLC");
}

TEST_F(SmcTest, RefusesAWriteOfAnotherSizeThanTheKeys) {
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);
    // Claims four bytes for a key that has one. The value still being 100 shows that the refused
    // write changed nothing.
    KeyInfo info{4, encodeKey("ui32"), 0};
    KeyBytes bytes{};
    bytes[0] = 2;
    EXPECT_EQ(smc_.writeBytes(encodeKey("BCLM"), info, bytes), kIOReturnBadArgument);
    EXPECT_EQ(mac_.smcValue("BCLM"), QByteArray(1, char(100)));
}

TEST_F(SmcTest, InjectedFaultsGiveThePlatformsCodes) {
    mac_.setSmcServiceMissing(true);
    EXPECT_EQ(smc_.open(), kIOReturnNotFound);
    mac_.setSmcServiceMissing(false);
    mac_.setSmcNotPrivileged(true);
    EXPECT_EQ(smc_.open(), kIOReturnNotPrivileged);
    EXPECT_FALSE(smc_.isOpen());
    mac_.setSmcNotPrivileged(false);
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);

    // Exclusive access for exactly the next three calls, whatever they are.
    mac_.failNextSmcCallsWithExclusiveAccess(3);
    KeyInfo info;
    // This lookup uses up the first failure. Each of the next two writes stops at its own lookup
    // and uses up one more, so the third write meets none.
    EXPECT_EQ(smc_.keyInfo(encodeKey("BCLM"), info), kIOReturnExclusiveAccess);
    EXPECT_EQ(writeByte("BCLM", 70), kIOReturnExclusiveAccess);
    EXPECT_EQ(writeByte("BCLM", 70), kIOReturnExclusiveAccess);
    EXPECT_EQ(writeByte("BCLM", 70), kIOReturnSuccess);
    EXPECT_EQ(mac_.smcValue("BCLM"), QByteArray(1, char(70)));

    // Not privileged after open: calls fail with the same code.
    mac_.setSmcNotPrivileged(true);
    EXPECT_EQ(writeByte("BCLM", 60), kIOReturnNotPrivileged);
    // Without this the missing privilege would still be in force and hide the missing key tested
    // next.
    mac_.clearFaults();

    mac_.setSmcKeyMissing("CHLS", true);
    EXPECT_EQ(writeByte("CHLS", 80), kIOReturnNotFound);
    mac_.setSmcKeyMissing("CHLS", false);
    EXPECT_EQ(writeByte("CHLS", 80), kIOReturnSuccess);
}

TEST_F(SmcTest, RecordFormSpeaksTheCallRecordAndMarksMissingKeys) {
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);
    ParamRecord in;
    ParamRecord out;
    in.key = encodeKey("CHTE");
    in.command = kCommandReadKeyInfo;
    ASSERT_EQ(callStructMethod(smc_, kSmcHandleYPCEvent, in, out), kIOReturnSuccess);
    EXPECT_EQ(out.dataSize, 4u);

    in.command = kCommandWriteBytes;
    // Size and type are carried over from the lookup's answer, as writeByte does with its info.
    in.dataSize = out.dataSize;
    in.dataType = out.dataType;
    in.bytes = {1, 0, 0, 0};
    ASSERT_EQ(callStructMethod(smc_, kSmcHandleYPCEvent, in, out), kIOReturnSuccess);
    // The length is given because the value contains zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(mac_.smcValue("CHTE"), QByteArray("\x01\x00\x00\x00", 4));

    in = ParamRecord{};
    in.key = encodeKey("XXXX");
    in.command = kCommandReadKeyInfo;
    EXPECT_EQ(callStructMethod(smc_, kSmcHandleYPCEvent, in, out), kIOReturnNotFound);
    EXPECT_EQ(out.result, kSmcKeyNotFoundResult);
    // The same record with another selector: the answer changes from not found to bad argument.
    EXPECT_EQ(callStructMethod(smc_, 7, in, out), kIOReturnBadArgument);
}

namespace {

SimulatedMacProfile profileWith(int chteSize, bool chls, bool ch0i) {
    SimulatedMacProfile p = SimulatedMacProfile::defaultProfile();
    p.chteSize = chteSize;
    p.hasCHLS = chls;
    p.hasCH0I = ch0i;
    return p;
}

class SmcFirmwareTest : public SmcTest {
protected:
    // The base builds the machine from the profile, so it has to be handed over here.
    SmcFirmwareTest() : SmcTest(profileWith(2, false, false)) {}
};

} // namespace

TEST_F(SmcFirmwareTest, OffersOnlyTheKeysOfItsProfile) {
    ASSERT_EQ(smc_.open(), kIOReturnSuccess);
    KeyInfo info;
    ASSERT_EQ(smc_.keyInfo(encodeKey("CHTE"), info), kIOReturnSuccess);
    EXPECT_EQ(info.dataSize, 2u) << "a CHTE that is not the 4-byte inhibit key";
    EXPECT_EQ(smc_.keyInfo(encodeKey("CHLS"), info), kIOReturnNotFound);
    EXPECT_EQ(smc_.keyInfo(encodeKey("CH0I"), info), kIOReturnNotFound);
    // A key the profile leaves alone is still found, so the two refusals above come from the
    // profile.
    EXPECT_EQ(smc_.keyInfo(encodeKey("CH0B"), info), kIOReturnSuccess);
    EXPECT_EQ(smc_.keyInfo(0, info), kIOReturnNotFound) << "a key that did not encode";
}
