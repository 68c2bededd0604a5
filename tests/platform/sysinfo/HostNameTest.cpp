/*
 * Checks which name is shown for the host and how often it is looked up. Each case gives the
 * function a machine-info path in a temporary directory and a network name, and the last test runs
 * the cached form on a manual clock with a reader that counts its calls.
 */
#include "platform/sysinfo/HostName.h"

#include "platform/clock/ManualScheduler.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct HostNameCase {
    const char* name;
    const char* machineInfo; // nullptr: no file
    const char* networkHostName;
    std::optional<QString> expected;
};

class HostNameTest : public testing::TestWithParam<HostNameCase> {};

TEST_P(HostNameTest, ThePrettyNameWinsOverTheNetworkName) {
    const HostNameCase& c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("machine-info"));
    if (c.machineInfo) {
        // The file closes at the end of this block, which flushes the text before the function
        // reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.machineInfo);
    }
    EXPECT_EQ(platform::hostDisplayName(path, QString::fromUtf8(c.networkHostName)), c.expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores. A network name of blanks counts as none.
INSTANTIATE_TEST_SUITE_P(
    Sources, HostNameTest,
    testing::Values(HostNameCase{"DoubleQuotedWithEscapes", "PRETTY_HOSTNAME=\"Ana's \\\"Air\\\"\"\nCHASSIS=laptop\n",
                                 "ana-air", QStringLiteral("Ana's \"Air\"")},
                    HostNameCase{"SingleQuotedAfterOtherLines", "CHASSIS=laptop\nPRETTY_HOSTNAME='Büro Mac'\n", "x",
                                 QStringLiteral("Büro Mac")},
                    HostNameCase{"Bare", "PRETTY_HOSTNAME=Studio\n", "", QStringLiteral("Studio")},
                    // An empty pretty name, or none, falls back to the network name.
                    HostNameCase{"EmptyPrettyName", "PRETTY_HOSTNAME=\"\"\n", "ana-air", QStringLiteral("ana-air")},
                    HostNameCase{"NoFile", nullptr, "ana-air", QStringLiteral("ana-air")},
                    // Neither: the host has no name, and callers use their own word.
                    HostNameCase{"NoName", nullptr, "  ", std::nullopt}),
    [](const testing::TestParamInfo<HostNameCase>& info) { return std::string(info.param.name); });

// The name is read once and then again only once a minute has passed, so a rename shows within it.
TEST(RecentHostDisplayName, ReadsOnceAMinuteAtMost) {
    platform::ManualScheduler clock;
    int reads = 0;
    std::optional<QString> name = QStringLiteral("Studio");
    // The reader captures by reference, so a later change to the name is what the next read
    // returns.
    platform::RecentHostDisplayName recent(clock, [&] {
        ++reads;
        return name;
    });
    EXPECT_EQ(recent(), QStringLiteral("Studio"));
    name = QStringLiteral("Office");
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(recent(), QStringLiteral("Studio"));
    EXPECT_EQ(reads, 1);
    // 59 + 1 seconds: the name is read again at exactly one minute.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(recent(), QStringLiteral("Office"));
    name = std::nullopt;
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(recent(), std::nullopt);
    EXPECT_EQ(recent(), std::nullopt);
    // Reads happened at 0, 60 and 120 seconds. The second call at 120 did not read, so a missing
    // name is kept for the minute too.
    EXPECT_EQ(reads, 3);
}

} // namespace
