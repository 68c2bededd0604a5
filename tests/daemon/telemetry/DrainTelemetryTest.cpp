/*
 * Follows one collection of drain telemetry from a battery reading to the notices and the JSON.
 * DrainTelemetry asks pmset for its assertions listing, hands it to a monitor, and turns the
 * monitor's report into notices; the report is made once the manual clock has run. Most tests use
 * a monitor with a fixed answer, so the notice rules are checked apart from how a report is
 * judged. The last one puts the real monitor on a simulated Mac and reaches it by two different
 * routes.
 */
#include "BrenmoralixDaemon/control/DrainTelemetry.h"
#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "BrenmoralixDaemon/telemetry/PowerDrainMonitor.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/pmset/MachinePmsetReadings.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "tests/daemon/NoticeHandlers.h"
#include "tests/daemon/native/SimulatedTools.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// Writes each notice as a short text such as "excessive 31 8 Keynote", in the order sent, so one
// comparison covers the kind, the figures and the order.
class RecordingNotices final : public ServiceNotices {
public:
    QStringList sent;
    void send(const Notice& raised) override {
        onNotice(
            raised,
            [&](const notice::ExcessiveDrain& n) {
                sent << QStringLiteral("excessive %1 %2 %3").arg(n.watts).arg(n.baseline).arg(n.topProcess);
            },
            [&](const notice::DisplayOn& n) { sent << QStringLiteral("display %1").arg(n.hours); },
            [&](const notice::SleepPrevention& n) {
                sent << QStringLiteral("sleep %1 %2").arg(n.count).arg(n.topProcess);
            });
    }
};

// Answers with a fixed report, and remembers the listing it was handed.
class FixedMonitor final : public PowerDrainTelemetry {
public:
    std::optional<PowerDrainReport> report;
    // Empty before the first call and also after a listing that failed, so a test of failure needs
    // an earlier success to tell the two apart.
    std::optional<QString> listing;
    std::optional<PowerDrainReport> collectSnapshot(double, double, const QString&,
                                                    const PmsetRunner& runPmset) override {
        // Asks for the listing even when there is no report to give, and ignores the readings it
        // is passed.
        listing = runPmset();
        return report;
    }
};

// The 7 is the same for each assertion, and no expected text depends on it.
PowerAssertion held(const char* type, const char* process) {
    return PowerAssertion{QString::fromLatin1(type), QString::fromLatin1(process), 7};
}

// One report and the notices it must raise. GoogleTest uses the name as part of the test's name,
// so it may hold only letters and digits here.
struct NoticeCase {
    const char* name;
    DrainSeverity severity;
    qint64 displayOnMinutes;
    qint64 sleepPreventionCount;
    std::vector<PowerAssertion> assertions;
    // The complete list in order; an empty one means that no notice may be sent.
    QStringList expected;
};

class DrainNoticeCases : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(DrainNoticeCases, FollowTheReport) {
    platform::ManualScheduler clock;
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    FixedMonitor monitor;
    RecordingNotices notices;
    system_tool::ToolPmsetReadings pmset(runner, {});
    DrainTelemetry telemetry(clock, pmset, monitor, notices);
    PowerDrainReport report;
    // The same draw in each case: the severity is set by hand, so the notice must follow it and
    // not work it out from the watts.
    report.drainRateWatts = 31;
    report.expectedDrainRateWatts = 8;
    report.severity = GetParam().severity;
    report.displayOnMinutes = GetParam().displayOnMinutes;
    report.sleepPreventionCount = GetParam().sleepPreventionCount;
    report.assertions = GetParam().assertions;
    monitor.report = report;
    telemetry.collect({31, 60, "Battery"});
    clock.runUntilIdle();
    EXPECT_EQ(notices.sent, GetParam().expected);
    // The JSON is the monitor's report as it stands, whether or not it raised a notice.
    EXPECT_EQ(telemetry.powerDrainJSON(), report.jsonString());
}

// For both types an entry of "system" comes first, so a notice that took the first holder would
// name macOS instead of an app. The apps differ by type, which shows which assertions each notice
// looks at: the drain notice names Keynote, the sleep notice zoom.us.
const std::vector<PowerAssertion> kMixed = {
    held("NoDisplaySleepAssertion", "system"), held("NoDisplaySleepAssertion", "Keynote"),
    held("PreventUserIdleSystemSleep", "system"), held("PreventUserIdleSystemSleep", "zoom.us")};

// The cases sit on either side of each limit. Drain is reported from high upwards, the display
// after more than 360 minutes, and sleep prevention from two holders. Hours are whole and rounded
// down: 361 minutes give 6 and 725 give 12. When "system" is the sole holder, the drain notice
// says Unknown.
INSTANTIATE_TEST_SUITE_P(
    Reports, DrainNoticeCases,
    ::testing::Values(NoticeCase{"Normal", DrainSeverity::normal, 0, 0, kMixed, {}},
                      NoticeCase{"Elevated", DrainSeverity::elevated, 0, 1, kMixed, {}},
                      NoticeCase{"High", DrainSeverity::high, 0, 0, kMixed, {"excessive 31 8 Keynote"}},
                      NoticeCase{"Critical", DrainSeverity::critical, 0, 0, kMixed, {"excessive 31 8 Keynote"}},
                      NoticeCase{"OnlyMacOSHolds",
                                 DrainSeverity::high,
                                 0,
                                 0,
                                 {held("PreventUserIdleSystemSleep", "system")},
                                 {"excessive 31 8 Unknown"}},
                      NoticeCase{"Display360", DrainSeverity::normal, 360, 0, kMixed, {}},
                      NoticeCase{"Display361", DrainSeverity::normal, 361, 0, kMixed, {"display 6"}},
                      NoticeCase{"Display725", DrainSeverity::normal, 725, 0, kMixed, {"display 12"}},
                      NoticeCase{"TwoSleepPreventers", DrainSeverity::normal, 0, 2, kMixed, {"sleep 2 zoom.us"}},
                      NoticeCase{"AllInTableOrder",
                                 DrainSeverity::critical,
                                 400,
                                 3,
                                 kMixed,
                                 {"excessive 31 8 Keynote", "display 6", "sleep 3 zoom.us"}}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return info.param.name; });

TEST(DrainTelemetry, TakesTheListingOffTheMainQueueAndGivesNothingOnMains) {
    platform::ManualScheduler clock;
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    // Checks the arguments of each run while this handler is set, so the collection on mains is
    // covered too.
    runner->setHandler([](const platform::ProcessRequest& request) {
        EXPECT_EQ(request.arguments, (QStringList{"-g", "assertions"}));
        return platform::FakeProcessRunner::exited(0, "listing");
    });
    FixedMonitor monitor;
    // Even an empty report makes JSON with something in it, unlike no report at all.
    monitor.report = PowerDrainReport::empty();
    RecordingNotices notices;
    system_tool::ToolPmsetReadings pmset(runner, {});
    DrainTelemetry telemetry(clock, pmset, monitor, notices);
    bool collected = false;
    telemetry.collect({5, 60, "Battery"}, [&] { collected = true; });
    EXPECT_FALSE(collected) << "the report is made when the listing is back";
    clock.runUntilIdle();
    EXPECT_TRUE(collected);
    EXPECT_EQ(monitor.listing, std::optional<QString>("listing"));
    EXPECT_FALSE(telemetry.powerDrainJSON().isEmpty());

    // On mains the monitor answers nothing, and the JSON empties; the listing still runs.
    monitor.report.reset();
    telemetry.collect({0, 60, "AC"});
    clock.runUntilIdle();
    EXPECT_TRUE(telemetry.powerDrainJSON().isEmpty());
    // One run for each collection so far.
    EXPECT_EQ(runner->requests().size(), 2u);

    // A listing that failed to run reaches the monitor as nothing.
    runner->setHandler([](const platform::ProcessRequest&) { return platform::FakeProcessRunner::exited(1); });
    // Back on battery, but still without a report; what matters here is the listing.
    telemetry.collect({0, 60, "Battery"});
    clock.runUntilIdle();
    // The monitor still held "listing" from the runs before, so an empty value proves that it was
    // called again and given nothing.
    EXPECT_EQ(monitor.listing, std::nullopt);
}

// The whole way on the simulated Mac, through pmset and through the machine's own layer: a meeting
// app keeps the Mac awake on battery while it draws 25 W; the notice names the app.
TEST(DrainTelemetry, NamesTheAppThatKeepsTheSimulatedMacAwake) {
    platform::ManualScheduler clock;
    platform::simmac::SimulatedMac mac(*platform::simmac::SimulatedMacProfile::named("apple-silicon"), clock);
    std::uint32_t id = 0;
    // The notice must show the client's name, zoom.us, and not the assertion's own name, Meeting.
    ASSERT_EQ(mac.createAssertion(0, "PreventUserIdleSystemSleep", "Meeting", 255, id,
                                  platform::machine::ClientInfo{4242, "zoom.us"}),
              platform::kIOReturnSuccess);
    system_tool::ToolPmsetReadings tool(std::make_shared<SimulatedToolRunner>(mac), {});
    platform::pmset::MachinePmsetReadings layer(std::make_shared<platform::simmac::InProcessChannel>(mac, clock));
    // Both routes read the same machine and must lead to the same notice and report.
    for (platform::pmset::PmsetReadings* pmset :
         std::initializer_list<platform::pmset::PmsetReadings*>{&tool, &layer}) {
        // New for each route, so nothing remembered from the first can help the second.
        PowerDrainMonitor monitor(clock, [](const QString&) {});
        RecordingNotices notices;
        DrainTelemetry telemetry(clock, *pmset, monitor, notices);
        telemetry.collect({25, 60, "Battery"});
        clock.runUntilIdle();
        EXPECT_EQ(notices.sent, QStringList{"excessive 25 8 zoom.us"}); // 2 points for the draw, 1 for the preventer
        // Read back from the JSON, which checks that the count and the severity survive being
        // written out.
        const auto report = PowerDrainReport::fromJSON(telemetry.powerDrainJSON());
        ASSERT_TRUE(report);
        // One holder adds to the severity but is too few for a sleep notice, which is why a single
        // notice is expected above.
        EXPECT_EQ(report->sleepPreventionCount, 1);
        EXPECT_EQ(report->severity, DrainSeverity::high);
    }
}

} // namespace
