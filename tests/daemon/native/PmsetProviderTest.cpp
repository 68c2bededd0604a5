/*
 * Checks PmsetProvider by the commands it runs and by what it makes of their output. Most tests
 * register canned answers, call the provider and compare the recorded commands, the returned value
 * or the log. The caching of a battlimit reading and the pause after a failed pmset read both run
 * on the shared manual clock, so tests step to either side of their limits. The last tests put a
 * simulated Mac behind the runner instead, where a write changes what later reads return.
 */
#include "BrenmoralixDaemon/adapters/NativeChargeLimitManager.h"
#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/process/FakeProcessRunner.h"
#include "tests/daemon/native/SimulatedTools.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <map>

namespace {

class FixedConsoleUser final : public platform::power::ConsoleUser {
public:
    // Resetting this stands for nobody being logged in; both methods below then return nothing.
    std::optional<QString> user = QStringLiteral("alex");
    std::optional<QString> consoleUser() override { return user; }
    std::optional<platform::power::ConsoleAccount> consoleAccount() override {
        return user ? std::optional<platform::power::ConsoleAccount>({*user, "/Users/" + *user}) : std::nullopt;
    }
};

// Answers each tool by its name and first arguments; anything else exits 1 with no output.
class PmsetProviderTest : public ::testing::Test {
protected:
    PmsetProviderTest()
        : runner(std::make_shared<platform::FakeProcessRunner>()), consoleUser(std::make_shared<FixedConsoleUser>()),
          provider(clock, runner, consoleUser, [this](const QString& line) { systemLog << line; }) {
        // The answers are looked up at each run, so a test can change them after the provider is
        // built.
        runner->setHandler([this](const platform::ProcessRequest& request) {
            const QString tool = QFileInfo(request.executable).fileName();
            // For sudo the key is the word after the defaults path, because the options before it
            // differ: reads use "-n -H -u alex" and writes "-u alex", yet they become "sudo:read"
            // and "sudo:write". Other tools join their first two arguments without a space, so
            // "pmset -g battlimit" becomes "pmset:-gbattlimit".
            const QString verb = tool == "sudo"
                                     ? request.arguments.value(request.arguments.indexOf("/usr/bin/defaults") + 1)
                                     : request.arguments.value(0) + request.arguments.value(1);
            const auto it = answers.find(tool + ":" + verb);
            return it != answers.end() ? it->second : platform::FakeProcessRunner::exited(1);
        });
    }

    // A second answer for the same key replaces the first, which is how a test changes a tool's
    // output between two reads.
    void answer(const QString& toolVerb, int status, const QByteArray& out, const QByteArray& err = {}) {
        answers[toolVerb] = platform::FakeProcessRunner::exited(status, out, err);
    }
    void battlimit(const QByteArray& out) { answer("pmset:-gbattlimit", 0, out); }
    // Each run as "tool arguments..." with the stand-in folder left out.
    QStringList runs() {
        // Empties the runner's record as it returns it, so a call lists just the commands since
        // the previous one. The order of the calls in a test therefore matters.
        QStringList out;
        for (const auto& r : runner->requests())
            out << (QFileInfo(r.executable).fileName() + " " + r.arguments.join(' ')).trimmed();
        runner->clearRequests();
        return out;
    }
    void advance(double s) { clock.advance(platform::seconds(s)); }

    platform::ManualScheduler clock;
    std::shared_ptr<platform::FakeProcessRunner> runner;
    std::shared_ptr<FixedConsoleUser> consoleUser;
    QStringList systemLog;
    std::map<QString, platform::ProcessResult> answers;
    // Declared last because its constructor takes the clock, the runner and the console user,
    // which must exist by then.
    PmsetProvider provider;
};

const QByteArray kBattlimit80 =
    "Battery charge limit settings:\n chargeSocLimitSoc            80\n chargeSocLimitReasons = (\n )\n";

TEST_F(PmsetProviderTest, ReadsTheBattlimitOnceAMinuteAndAfreshAfterAWrite) {
    battlimit(kBattlimit80);
    EXPECT_EQ(provider.readBattlimit(), std::optional<int>(80));
    EXPECT_EQ(runs(), QStringList{"pmset -g battlimit"});
    // At 59.9 s the first reading still answers and no process starts; at 60 s the next call runs
    // pmset again.
    advance(59.9);
    EXPECT_EQ(provider.readBattlimit(), std::optional<int>(80));
    EXPECT_TRUE(runs().isEmpty());
    advance(0.1);
    provider.readBattlimit();
    EXPECT_EQ(runs().size(), 1);

    // The write runs pmset -g battlimit first although a reading was taken at this very moment, so
    // it does not rely on the cached one. It also drops the cache: the read after it starts pmset
    // again with the clock unmoved.
    provider.writeLimit(90);
    EXPECT_EQ(runs(), (QStringList{"pmset -g battlimit", "pmset -a chargelimit 90",
                                   "sudo -u alex /usr/bin/defaults write com.apple.batteryui.charging.mac "
                                   "com.apple.batteryui.charging.mac.prior.limit -int 90"}));
    provider.readBattlimit();
    EXPECT_EQ(runs(), QStringList{"pmset -g battlimit"});
}

// Takes pmset and defaults as a layer that answers them would, recording each.
class RecordingToolLayer final : public platform::pmset::ToolLayer {
public:
    QStringList calls;
    platform::ProcessResult pmset(const QStringList& arguments) override {
        calls << "pmset " + arguments.join(' ');
        return platform::FakeProcessRunner::exited(0);
    }
    platform::ProcessResult defaults(const QString& user, const QStringList& arguments) override {
        calls << "defaults as " + user + ": " + arguments.join(' ');
        // Both verbs get the same output and error text, and the status alone tells them apart: a
        // read succeeds with 85, a write is refused.
        return platform::FakeProcessRunner::exited(arguments.value(0) == "read" ? 0 : 1, "85\n", "no access\n");
    }
};

TEST_F(PmsetProviderTest, WhereALayerTakesTheToolsNoProcessStarts) {
    auto tools = std::make_shared<RecordingToolLayer>();
    // The null argument is the readings layer. Without one, the battlimit reading still goes
    // through the process runner, while pmset writes and all use of defaults go to the tool layer.
    PmsetProvider withLayer(
        clock, runner, consoleUser, [this](const QString& line) { systemLog << line; }, nullptr, tools);
    battlimit(kBattlimit80);
    withLayer.writeLimit(90);
    EXPECT_EQ(runs(), QStringList{"pmset -g battlimit"}) << "a reading, as no readings layer was given";
    EXPECT_EQ(tools->calls,
              (QStringList{"pmset -a chargelimit 90", "defaults as alex: write com.apple.batteryui.charging.mac "
                                                      "com.apple.batteryui.charging.mac.prior.limit -int 90"}));
    EXPECT_EQ(systemLog.filter("preference write for alex failed").size(), 1) << "a refusal is still told";

    tools->calls.clear();
    EXPECT_EQ(withLayer.readLimitFromBatteryUIPrefs(), std::optional<int>(85));
    EXPECT_EQ(tools->calls, QStringList{"defaults as alex: read com.apple.batteryui.charging.mac "
                                        "com.apple.batteryui.charging.mac.prior.limit"});
    EXPECT_TRUE(runs().isEmpty());
}

TEST_F(PmsetProviderTest, AValueBeyondAByteIsNoBattlimitButIsAPmsetLimit) {
    // 300 does not fit in a byte, whose highest value is 255. readBattlimit rejects it, while
    // readLimitFromPmset passes the same text on as 300.
    battlimit(" chargeSocLimitSoc 300\n");
    EXPECT_EQ(provider.readBattlimit(), std::nullopt);
    EXPECT_EQ(provider.readLimitFromPmset(), std::optional<int>(300));
    // A failed battlimit read starts no back-off, and a pmset limit fills no battlimit cache.
    battlimit(kBattlimit80);
    // Discards the runs so far. The one run counted below then shows that pmset was really asked
    // again.
    runs();
    EXPECT_EQ(provider.readBattlimit(), std::optional<int>(80));
    EXPECT_EQ(runs().size(), 1);
}

TEST_F(PmsetProviderTest, FallsBackToThePreferencesAndLeavesPmsetAloneFor30SecondsAfterAFailure) {
    // pmset exits with 0 here but prints no limit line, and that alone counts as a failed read:
    // readLimit turns to the preferences and the 30 s pause begins.
    battlimit("Battery charge limit settings:\n");
    answer("sudo:read", 0, "85\n");
    EXPECT_EQ(provider.readLimit(), std::optional<int>(85));
    EXPECT_EQ(runs(), (QStringList{"pmset -g battlimit",
                                   "sudo -n -H -u alex /usr/bin/defaults read com.apple.batteryui.charging.mac "
                                   "com.apple.batteryui.charging.mac.prior.limit"}));
    // At 29 s pmset would already answer 80, but readLimit does not ask it and returns 85 from the
    // preferences. At 30 s the pause is over, pmset gives 80, and the preferences are not read.
    advance(29);
    battlimit(kBattlimit80);
    EXPECT_EQ(provider.readLimit(), std::optional<int>(85));
    EXPECT_EQ(runs().size(), 1) << "only the preference read";
    advance(1);
    EXPECT_EQ(provider.readLimit(), std::optional<int>(80));
    EXPECT_EQ(runs(), QStringList{"pmset -g battlimit"});
}

struct PreferenceCase {
    int status;
    QByteArray output;
    std::optional<int> limit;
};

class BatteryUIPreference : public PmsetProviderTest, public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(BatteryUIPreference, ReadsOnlyALimitFrom80To100) {
    answer("sudo:read", GetParam().status, GetParam().output);
    EXPECT_EQ(provider.readLimitFromBatteryUIPrefs(), GetParam().limit);
}

// 79 and 101 lie just outside the range, while 80 and 100 belong to it. Space around the number
// and a plus sign are accepted, but a space between the digits is not. In the last case the output
// is a good 85, and the exit status of 1 still makes it no limit.
INSTANTIATE_TEST_SUITE_P(
    Outputs, BatteryUIPreference,
    ::testing::Values(PreferenceCase{0, "85\n", 85}, PreferenceCase{0, " +100 \n", 100}, PreferenceCase{0, "80", 80},
                      PreferenceCase{0, "79\n", std::nullopt}, PreferenceCase{0, "101\n", std::nullopt},
                      PreferenceCase{0, "eighty\n", std::nullopt}, PreferenceCase{0, "8 5\n", std::nullopt},
                      PreferenceCase{0, "\xff\x38\x35", std::nullopt}, PreferenceCase{1, "85\n", std::nullopt}));

TEST_F(PmsetProviderTest, WithNobodyLoggedInOnlyPmsetRuns) {
    // The preferences belong to an account, so without a user they are neither written nor read
    // and sudo is not started. The pmset limit needs no user and is still set.
    consoleUser->user.reset();
    provider.writeLimit(80);
    EXPECT_EQ(runs(), (QStringList{"pmset -g battlimit", "pmset -a chargelimit 80"}));
    EXPECT_EQ(provider.readLimitFromBatteryUIPrefs(), std::nullopt);
    EXPECT_TRUE(runs().isEmpty());
}

TEST_F(PmsetProviderTest, LogsAFailedWriteOfEitherSource) {
    // The battlimit read that comes before the write has no answer here and exits with 1 too, yet
    // it adds no line to the log expected below. The pmset line carries the tool's own error text
    // with its line break, the preference line just the exit status.
    answer("pmset:-achargelimit", 1, {}, "pmset: invalid value\n");
    answer("sudo:write", 1, {}, "sudo: a password is required\n");
    provider.writeLimit(85);
    EXPECT_EQ(
        systemLog,
        (QStringList{"[NativeLimitMgr] pmset failed (status 1): pmset: invalid value\n",
                     "[NativeLimitMgr] Battery settings preference write for alex failed: exited with status 1"}));
    EXPECT_EQ(runs().size(), 3) << "the preference is written even when pmset failed";

    systemLog.clear();
    // From here every tool fails to start, which is logged in other words than a tool that ran and
    // failed. The check looks at the first line alone.
    runner->setHandler([](const platform::ProcessRequest&) {
        platform::ProcessResult result;
        result.startError = QStringLiteral("No such file or directory");
        return result;
    });
    provider.writeLimit(85);
    EXPECT_EQ(systemLog.value(0), QStringLiteral("[NativeLimitMgr] pmset launch failed: No such file or directory"));
}

TEST_F(PmsetProviderTest, BoundsEveryToolAndLogsAnOverrun) {
    runner->setHandler([](const platform::ProcessRequest& request) {
        // Checked inside the handler, so it holds for whatever request the provider makes, and a
        // shorter time-out would pass as well.
        EXPECT_LE(request.timeout, platform::seconds(system_tool::kTimeoutSeconds));
        platform::ProcessResult result;
        // An overrun yields no reading and one log line: the termination signal that comes with it
        // is not reported a second time.
        result.timedOut = true;
        result.terminationSignal = 15;
        return result;
    });
    EXPECT_EQ(provider.readBattlimit(), std::nullopt);
    EXPECT_EQ(systemLog,
              QStringList{"[NativeLimitMgr] /usr/bin/pmset -g battlimit overran its 5 s time-out and was stopped."});
}

struct OverrideCase {
    // Used as the suffix of the test's name, so it must be unique in the list and hold only
    // characters that GoogleTest allows there.
    const char* name;
    QByteArray battlimit;
    // An empty value means that macOS is not overriding the limit.
    PmsetProvider::OverrideInfo expected;
};

class OverrideReasons : public PmsetProviderTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideReasons, NamesMacOSsReason) {
    battlimit(GetParam().battlimit);
    EXPECT_EQ(provider.readOverrideInfo(), GetParam().expected);
}

// Builds a battlimit text with a limit of 80 and one block per entry, in the order given. An entry
// of {1, "requiredFullCharge"} becomes a block with chargeSocLimitNoChargeToFull = 1 and that word
// as its reason.
QByteArray reasons(std::initializer_list<std::pair<int, const char*>> entries) {
    QByteArray text = " chargeSocLimitSoc 80\n chargeSocLimitReasons = (\n";
    for (const auto& [noChargeToFull, reason] : entries)
        text += QByteArray("    {\n        chargeSocLimitNoChargeToFull = ") + QByteArray::number(noChargeToFull) +
                ";\n        chargeSocLimitReason = " + reason + ";\n    },\n";
    return text + " )\n";
}

// A manual limit with a 0 is the user's own setting and no override, so the first case passes over
// it and reports the optimized charging behind it. The same word with a 1 does count, and gets the
// general text, as does a word the provider does not know. Empty output from a successful pmset
// gives no override.
INSTANTIATE_TEST_SUITE_P(
    Reasons, OverrideReasons,
    ::testing::Values(OverrideCase{"ManualThenOptimized",
                                   reasons({{0, "manualChargeLimit"}, {0, "optimizedCharging"}}),
                                   {"Optimized Battery Charging — macOS predicts you need a full charge soon", true}},
                      OverrideCase{"RequiredFullCharge",
                                   reasons({{1, "requiredFullCharge"}}),
                                   {"macOS required a full charge for battery health", true}},
                      OverrideCase{"CycleCount",
                                   reasons({{0, "batteryCycleCount"}}),
                                   {"Battery maintenance cycle in progress", true}},
                      OverrideCase{"UnknownWord",
                                   reasons({{0, "thermalHold"}}),
                                   {"macOS temporarily overrode the charge limit", true}},
                      OverrideCase{"OnlyManual", reasons({{0, "manualChargeLimit"}}), {}},
                      OverrideCase{"OnlyManualButNoChargeToFull",
                                   reasons({{1, "manualChargeLimit"}}),
                                   {"macOS temporarily overrode the charge limit", true}},
                      OverrideCase{"NoOutput", QByteArray(), {}}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return info.param.name; });

} // namespace

namespace {

// The provider against the simulated Mac's own pmset and defaults texts.
TEST(PmsetProviderOnTheSimulatedMac, ReadsAndWritesMacOSsLimitAndTheBatterySettings) {
    platform::ManualScheduler clock;
    platform::simmac::SimulatedMac mac(*platform::simmac::SimulatedMacProfile::named("apple-silicon"), clock);
    auto runner = std::make_shared<SimulatedToolRunner>(mac);
    auto console = std::make_shared<FixedConsoleUser>();
    QStringList systemLog;
    PmsetProvider provider(clock, runner, console, [&](const QString& line) { systemLog << line; });

    // No limit has been set yet, and the simulated Mac reports that as 100.
    EXPECT_EQ(provider.readBattlimit(), std::optional<int>(100));
    ASSERT_TRUE(mac.setBatterySettingsLimit(85));
    // The clock has not moved since 100 was read, so getting 85 shows that readLimit does not
    // answer from readBattlimit's cached value.
    EXPECT_EQ(provider.readLimit(), std::optional<int>(85));
    // One write reaches both places: the native limit and the prior limit in alex's Battery
    // settings preferences.
    provider.writeLimit(80);
    EXPECT_EQ(mac.nativeLimit().limit, 80);
    EXPECT_EQ(mac.readDefault("alex", PmsetProvider::kBatteryUIDomain, PmsetProvider::kPriorLimitKey),
              std::optional<QJsonValue>(80));
    EXPECT_EQ(provider.readBattlimit(), std::optional<int>(80));
    // The limit of 80 that the provider set itself is not reported as an override.
    EXPECT_EQ(provider.readOverrideInfo(), PmsetProvider::OverrideInfo{});
    // Again no time passes, so the new reason below shows that the override is read afresh and not
    // kept for a minute like the limit.
    mac.setNativeOverride("optimizedCharging", false);
    EXPECT_EQ(provider.readOverrideInfo().reason,
              QStringLiteral("Optimized Battery Charging — macOS predicts you need a full charge soon"));
    EXPECT_TRUE(systemLog.isEmpty()) << systemLog.join('\n').toStdString();
}

// Shutdown gives back the limit macOS had before the service wrote its own, unless the user chose
// another since.
TEST(PmsetProviderOnTheSimulatedMac, GivesBackTheLimitFromBeforeItsOwnWrites) {
    platform::ManualScheduler clock;
    platform::simmac::SimulatedMac mac(*platform::simmac::SimulatedMacProfile::named("apple-silicon"), clock);
    ASSERT_TRUE(mac.setBatterySettingsLimit(95));
    PmsetProvider provider(clock, std::make_shared<SimulatedToolRunner>(mac), std::make_shared<FixedConsoleUser>(),
                           [](const QString&) {});
    // Before the first write there is no remembered limit, and the call must leave the Mac's
    // setting as it is.
    provider.restoreLimitFromBeforeOwnWrites();
    EXPECT_EQ(mac.nativeLimit().limit, 95) << "nothing written, nothing to give back";
    provider.writeLimit(80);
    // The second write must not replace the remembered limit: 95 from before the first one is
    // given back, not the 80 in between. The preference returns to 95 with it.
    provider.writeLimit(85);
    provider.restoreLimitFromBeforeOwnWrites();
    EXPECT_EQ(mac.nativeLimit().limit, 95);
    EXPECT_EQ(mac.readDefault("alex", PmsetProvider::kBatteryUIDomain, PmsetProvider::kPriorLimitKey),
              std::optional<QJsonValue>(95));

    // After a restore the next write starts over and remembers 95 again. The user then picks 90,
    // so the limit in force is no longer the 80 the provider wrote, and restoring 95 would undo
    // that choice.
    provider.writeLimit(80);
    ASSERT_TRUE(mac.setBatterySettingsLimit(90));
    provider.restoreLimitFromBeforeOwnWrites();
    EXPECT_EQ(mac.nativeLimit().limit, 90) << "the user's own choice stays";
}

TEST(PmsetProviderOnTheSimulatedMac, BeforeTahoeOnlyTheBatterySettingsHoldALimit) {
    platform::ManualScheduler clock;
    platform::simmac::SimulatedMac mac(*platform::simmac::SimulatedMacProfile::named("apple-silicon-sonoma"), clock);
    // Written straight into the preferences, because on this profile pmset reports no limit.
    // readLimit therefore falls back to this 90, which lies within the accepted 80 to 100.
    mac.writeDefault("alex", PmsetProvider::kBatteryUIDomain, PmsetProvider::kPriorLimitKey, 90);
    auto runner = std::make_shared<SimulatedToolRunner>(mac);
    PmsetProvider provider(clock, runner, std::make_shared<FixedConsoleUser>(), [](const QString&) {});
    EXPECT_EQ(provider.readBattlimit(), std::nullopt);
    EXPECT_EQ(provider.readLimit(), std::optional<int>(90));
}

} // namespace
