#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/simmac/StandinTools.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace platform;
using namespace platform::simmac;
using namespace platform::machine;

// The stand-ins print what the real tools print, in the shapes the service's parsers look for.

namespace {

// Returns the first group of every match, in the order of the text, and an empty list when nothing
// matches. Comparing whole lists therefore also catches a row that is printed once too often.
QStringList captures(const QString& pattern, const QString& text,
                     QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption) {
    QStringList found;
    auto it = QRegularExpression(pattern, options).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

// The clock is declared before the machine because the machine's constructor takes it. The
// profile's name has to be a known one, as the result of the lookup is dereferenced unchecked.
class StandinOutput : public testing::Test {
protected:
    explicit StandinOutput(const char* profile = "apple-silicon")
        : mac_(*SimulatedMacProfile::named(QString::fromLatin1(profile)), clock_) {}

    ToolResult pmset(const QStringList& args) { return runPmset(mac_, args); }

    ManualScheduler clock_;
    SimulatedMac mac_;
};

} // namespace

// The limit and the native override are two separate reasons, so two reasons and two flags are
// expected, while the limit of 80 is printed once.
TEST_F(StandinOutput, BattlimitCarriesTheLimitReasonsAndNoChargeToFull) {
    ASSERT_EQ(pmset({"-a", "chargelimit", "80"}).exitStatus, 0);
    mac_.setNativeOverride("optimizedCharging", false);
    const ToolResult result = pmset({"-g", "battlimit"});
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(captures(R"(chargeSocLimitSoc\s+(\d+))", result.standardOutput), QStringList{"80"});
    EXPECT_EQ(captures(R"(chargeSocLimitReason\s*=\s*(\w+))", result.standardOutput),
              (QStringList{"manualChargeLimit", "optimizedCharging"}));
    EXPECT_EQ(captures(R"(chargeSocLimitNoChargeToFull\s*=\s*(\d+))", result.standardOutput), (QStringList{"0", "0"}));

    // An empty reason takes "optimizedCharging" off the list again, and the flag now moves to the
    // remaining manual limit: one reason, with the value 1.
    mac_.setNativeOverride({}, true);
    const QString flagged = pmset({"-g", "battlimit"}).standardOutput;
    EXPECT_EQ(captures(R"(chargeSocLimitReason\s*=\s*(\w+))", flagged), QStringList{"manualChargeLimit"});
    EXPECT_EQ(captures(R"(chargeSocLimitNoChargeToFull\s*=\s*(\d+))", flagged), QStringList{"1"});
}

TEST_F(StandinOutput, CustomSettingsShowOptimizedChargingAndTheChargeLimit) {
    // Yields an empty string when the row is missing, so a vanished setting fails the comparison
    // with "1" or "0".
    auto obc = [this] {
        return captures(R"(optimizebatterycharging\s+(\d))", pmset({"-g", "custom"}).standardOutput).value(0);
    };
    EXPECT_EQ(obc(), "1");
    // Lower-casing makes the check independent of how the row's name is capitalised. The row is
    // absent until a limit has been set, which the end of the test does.
    EXPECT_FALSE(pmset({"-g", "custom"}).standardOutput.toLower().contains("chargelimit"));
    EXPECT_FALSE(pmset({"-g", "custom"}).standardOutput.contains("hardwareapplemode")) << "gone in macOS 26";
    ASSERT_EQ(pmset({"-a", "optimizebatterycharging", "0"}).exitStatus, 0);
    EXPECT_EQ(obc(), "0");
    ASSERT_EQ(pmset({"-a", "chargelimit", "85"}).exitStatus, 0);
    EXPECT_TRUE(pmset({"-g", "custom"}).standardOutput.toLower().contains("chargelimit"));
}

// Three assertions are made by two holders: the daemon's through a session of its own, sharingd's
// with its client details passed in the call. The listing has to show totals by type as well as
// one line for each assertion.
TEST_F(StandinOutput, AssertionListingCountsSystemWideAndListsEachHolder) {
    std::uint32_t id = 0;
    const auto daemon = mac_.openSession({4242, "BrenmoralixDaemon"});
    ASSERT_EQ(mac_.createAssertion(daemon, "PreventUserIdleSystemSleep", "BrenmoralixCalibration", 255, id), 0u);
    ASSERT_EQ(mac_.createAssertion(0, "PreventUserIdleSystemSleep", "Handoff", 255, id, ClientInfo{395, "sharingd"}),
              0u);
    ASSERT_EQ(mac_.createAssertion(daemon, "DisableInflow", "BrenmoralixDischarge", 255, id), 0u);
    // Moves the manual clock by 75 seconds, which gives the age 00:01:15 checked at the end
    // without any real waiting.
    clock_.advance(std::chrono::seconds(75));
    const QString text = pmset({"-g", "assertions"}).standardOutput;

    // Counters: three blanks, the type, blanks, the count, alone on their line.
    QMap<QString, int> counts;
    // With the multiline option ^ and $ match at line ends, so the longer holder lines, which go
    // on after the type, are not taken for counters.
    auto it = QRegularExpression(R"(^\s{3}(\w+)\s+(\d+)$)", QRegularExpression::MultilineOption).globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        counts[match.captured(1)] = match.captured(2).toInt();
    }
    EXPECT_EQ(counts.value("PreventUserIdleSystemSleep"), 2);
    EXPECT_EQ(counts.value("DisableInflow"), 1);
    // The test makes no such assertion; the simulated machine counts an active user by itself.
    EXPECT_EQ(counts.value("UserIsActive"), 1);
    // The default of -1 tells a missing row from one that is printed with a count of 0.
    EXPECT_EQ(counts.value("PreventUserIdleDisplaySleep", -1), 0);

    // The whole line has to fit, including the sixteen hexadecimal digits of the id and the blank
    // after the closing quote; the holder's name is what is captured.
    const QStringList holders = captures(R"(^   pid \d+\((\w+)\): \[0x[0-9a-f]{16}\] \d\d:\d\d:\d\d \w+ named: ".*" $)",
                                         text, QRegularExpression::MultilineOption);
    // The daemon appears twice, once for each of its assertions, and the lines follow the order in
    // which the assertions were made.
    EXPECT_EQ(holders, (QStringList{"BrenmoralixDaemon", "sharingd", "BrenmoralixDaemon"}));
    EXPECT_TRUE(text.contains("00:01:15 PreventUserIdleSystemSleep named: \"BrenmoralixCalibration\""));
}

namespace {

// One refused command line and the profile of the machine it is tried on, since the same arguments
// can be valid on another profile.
struct WrongArguments {
    const char* profile;
    QStringList args;
};

class PmsetRefuses : public testing::TestWithParam<WrongArguments> {};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing case as a
// readable command line.
void PrintTo(const WrongArguments& c, std::ostream* os) {
    *os << c.profile << ": pmset " << qPrintable(c.args.join(' '));
}

} // namespace

// The state is taken before and after the call: a refused command must change nothing, and its
// usage text belongs on standard error, with standard output left empty.
TEST_P(PmsetRefuses, WithUsageAndAFailingStatus) {
    ManualScheduler clock;
    SimulatedMac mac(*SimulatedMacProfile::named(QString::fromLatin1(GetParam().profile)), clock);
    const QJsonObject before = mac.stateJson();
    const ToolResult result = runPmset(mac, GetParam().args);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_TRUE(result.standardOutput.isEmpty());
    EXPECT_TRUE(result.standardError.contains("Usage: pmset"));
    EXPECT_EQ(mac.stateJson(), before);
}

// The limits 101 and -5 lie outside the accepted range and "eighty" is no number. Setting
// hardwareapplemode to 0 is refused on "apple-silicon" but works on "apple-silicon-sonoma", as the
// next test shows, where the word "on" is refused instead. The "intel" profile refuses a charge
// limit of 80 that "apple-silicon" takes.
INSTANTIATE_TEST_SUITE_P(Arguments, PmsetRefuses,
                         testing::Values(WrongArguments{"apple-silicon", {}}, WrongArguments{"apple-silicon", {"-g"}},
                                         WrongArguments{"apple-silicon", {"-g", "everything"}},
                                         WrongArguments{"apple-silicon", {"-a", "chargelimit", "eighty"}},
                                         WrongArguments{"apple-silicon", {"-a", "chargelimit", "101"}},
                                         WrongArguments{"apple-silicon", {"-a", "chargelimit", "-5"}},
                                         WrongArguments{"apple-silicon", {"-a", "optimizebatterycharging", "2"}},
                                         WrongArguments{"apple-silicon", {"-a", "hardwareapplemode", "0"}},
                                         WrongArguments{"intel", {"-g", "battlimit"}},
                                         WrongArguments{"intel", {"-a", "chargelimit", "80"}},
                                         WrongArguments{"apple-silicon-sonoma", {"-a", "hardwareapplemode", "on"}}));

// The setting starts at 1 and can be switched off. The second check asks that the row no longer
// reads 1, whatever else it shows.
TEST(StandinPmset, HardwareAppleModeExistsBeforeMacOS26) {
    ManualScheduler clock;
    SimulatedMac mac(*SimulatedMacProfile::named("apple-silicon-sonoma"), clock);
    EXPECT_TRUE(QRegularExpression(R"(hardwareapplemode\s+1)")
                    .match(runPmset(mac, {"-g", "custom"}).standardOutput)
                    .hasMatch());
    ASSERT_EQ(runPmset(mac, {"-a", "hardwareapplemode", "0"}).exitStatus, 0);
    EXPECT_FALSE(QRegularExpression(R"(hardwareapplemode\s+1)")
                     .match(runPmset(mac, {"-g", "custom"}).standardOutput)
                     .hasMatch());
}

// Follows one preference through its life: missing, written, read, listed with its domain, deleted
// and missing again. A missing key is a failure with status 1, which also shows that alex's value
// is not visible to sam.
TEST(StandinDefaults, ReadsAndWritesTheBatteryPreferenceOfOneUser) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    const QString domain = "com.apple.batteryui.charging.mac";
    const QString key = "com.apple.batteryui.charging.mac.prior.limit";

    const ToolResult missing = runDefaults(mac, "alex", {"read", domain, key});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_TRUE(missing.standardError.contains("does not exist"));

    ASSERT_EQ(runDefaults(mac, "alex", {"write", domain, key, "-int", "85"}).exitStatus, 0);
    const ToolResult read = runDefaults(mac, "alex", {"read", domain, key});
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_EQ(read.standardOutput, "85\n");
    EXPECT_EQ(read.standardOutput.trimmed().toInt(), 85);
    EXPECT_EQ(runDefaults(mac, "sam", {"read", domain, key}).exitStatus, 1) << "another user's preferences";

    // Reading a domain without a key prints its entries in the form "key = value;", unlike the
    // bare number printed for a single key.
    EXPECT_TRUE(runDefaults(mac, "alex", {"read", domain}).standardOutput.contains("= 85;"));
    ASSERT_EQ(runDefaults(mac, "alex", {"delete", domain, key}).exitStatus, 0);
    EXPECT_EQ(runDefaults(mac, "alex", {"read", domain, key}).exitStatus, 1);
}

TEST(StandinDefaults, WrongArgumentsPrintUsageAndFail) {
    ManualScheduler clock;
    SimulatedMac mac(SimulatedMacProfile::defaultProfile(), clock);
    // The cases cover a missing verb, domain or value, an integer with trailing text ("8x"), a
    // word that is no boolean, and an unknown verb.
    for (const QStringList& args : {QStringList{}, QStringList{"read"}, QStringList{"write", "d", "k", "-int", "8x"},
                                    QStringList{"write", "d", "k", "-bool", "maybe"}, QStringList{"write", "d", "k"},
                                    QStringList{"frobnicate", "d"}}) {
        const ToolResult result = runDefaults(mac, "alex", args);
        EXPECT_NE(result.exitStatus, 0) << qPrintable(args.join(' '));
        EXPECT_TRUE(result.standardError.contains("Command line interface")) << qPrintable(args.join(' '));
    }
    // Three of the cases are writes to the domain "d"; it has to be empty still, so none of them
    // stored a value before failing.
    EXPECT_TRUE(mac.readDomain("alex", "d").isEmpty());
}
