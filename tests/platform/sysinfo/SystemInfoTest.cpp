/*
 * Checks the machine facts that a profile supplies, first with the defaults and then with changed
 * profiles, and the version comparison by itself.
 */
#include "platform/sysinfo/ProfileSystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using platform::MachineProfile;
using platform::OperatingSystemVersion;
using platform::ProfileSystemInfo;

TEST(ProfileSystemInfoTest, DefaultsDescribeAnAppleSiliconMacBookProOn26_4) {
    const ProfileSystemInfo info;
    EXPECT_EQ(info.appleSiliconFlag(), 1);
    EXPECT_TRUE(info.isAppleSilicon());
    EXPECT_EQ(info.model(), QStringLiteral("MacBookPro18,3"));
    EXPECT_EQ(info.operatingSystemVersion().text(), QStringLiteral("26.4.0"));
    EXPECT_EQ(info.userId(), ::getuid());
}

TEST(ProfileSystemInfoTest, AppleSiliconFlagKeepsItsThreeStates) {
    MachineProfile intelProfile;
    intelProfile.appleSiliconFlag = 0;
    MachineProfile noFlagProfile;
    noFlagProfile.appleSiliconFlag = std::nullopt;
    const ProfileSystemInfo intel(intelProfile);
    const ProfileSystemInfo noFlag(noFlagProfile);
    // Zero and no flag both mean not Apple silicon; the flag itself is what tells them apart.
    EXPECT_EQ(intel.appleSiliconFlag(), 0);
    EXPECT_FALSE(intel.isAppleSilicon());
    EXPECT_EQ(noFlag.appleSiliconFlag(), std::nullopt);
    EXPECT_FALSE(noFlag.isAppleSilicon());
}

TEST(ProfileSystemInfoTest, ProfileDescribesAnotherMachine) {
    const ProfileSystemInfo info(MachineProfile{
        .appleSiliconFlag = 0, .model = std::nullopt, .operatingSystemVersion = {14, 6, 1}, .userId = 501});
    EXPECT_EQ(info.model(), std::nullopt);
    EXPECT_EQ(info.operatingSystemVersion().text(), QStringLiteral("14.6.1"));
    EXPECT_EQ(info.userId(), 501u);
}

TEST(OperatingSystemVersionTest, IsAtLeastComparesMajorThenMinorThenPatch) {
    struct Case {
        OperatingSystemVersion version;
        bool atLeast26_4;
    };
    // 26.3.9 fails because minor 3 is below 4 and the patch no longer counts. 26.10.0 passes
    // because 10 and 4 are compared as numbers, not as text.
    const Case cases[] = {
        {{26, 4, 0}, true},  {{26, 3, 9}, false}, {{27, 0, 0}, true},
        {{25, 9, 0}, false}, {{26, 10, 0}, true}, {{26, 4, 1}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.version.isAtLeast(26, 4), c.atLeast26_4) << c.version.text().toStdString();
    // With a patch given, 26.4.0 falls short of 26.4.1. The extra parentheses keep the macro from
    // splitting its argument at the commas in the braces.
    EXPECT_FALSE((OperatingSystemVersion{26, 4, 0}.isAtLeast(26, 4, 1)));
}

} // namespace
