/*
 * Checks the path from the power tool's text to a drain report: a listing is parsed into
 * assertions and a shape, and the monitor combines those with watt and charge readings into
 * averages, rates, a severity and advice. The parser tests compare flattened assertions with
 * expected strings. The monitor tests share a fixture that moves time by hand, hands out the
 * listing through a callback and counts how often it is asked for. Because the monitor reuses a
 * parsed listing for 55 seconds, a test that swaps the text has to advance the clock past that
 * before its next snapshot.
 */
#include "BrenmoralixDaemon/telemetry/PowerDrainMonitor.h"
#include "BrenmoralixDaemon/telemetry/PowerAssertionListing.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/simmac/StandinTools.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>

namespace {

using Shape = telemetry::AssertionListing::Shape;

// A listing as the tool prints it on a Mac playing music to a display: detail lines under some
// entries, the kernel's own assertions, the idle-sleep preventers.
const QString kRecordedListing = QStringLiteral(
    "2026-12-14 11:02:47 +0000 \n"
    "Assertion status system-wide:\n"
    "   BackgroundTask                 0\n"
    "   ApplePushServiceTask           0\n"
    "   UserIsActive                   1\n"
    "   PreventUserIdleDisplaySleep    1\n"
    "   PreventSystemSleep             0\n"
    "   ExternalMedia                  0\n"
    "   PreventUserIdleSystemSleep     1\n"
    "   NetworkClientActive            1\n"
    "Listed by owning process:\n"
    "   pid 318(WindowServer): [0x0000013e00098bd1] 00:00:00 UserIsActive named: \"com.apple.iohideventsystem.queue."
    "tickle serviceID:10000062e name:AppleMultitouchDevice eventType:11\" \n"
    "\tTimeout will fire in 600 secs Action=TimeoutActionRelease\n"
    "   pid 190(coreaudiod): [0x0000a4d500019a22] 01:12:09 PreventUserIdleSystemSleep named: \"com.apple.audio."
    "AppleUSBAudioEngine:Apple Inc.:Studio Display Speakers.context.preventuseridlesleep\" \n"
    "\tCreated for PID: 2211. \n"
    "   pid 2211(Music): [0x0000a4d20001a9f1] 01:12:10 PreventUserIdleDisplaySleep named: \"Playing 12:00:00 "
    "Created Song\" \n"
    "Kernel Assertions: 0x4=USB\n"
    "   id=503  level=255 0x4=USB mod=14/12/2026, 09:50:37 description=com.apple.usb.externaldevice.00100000 "
    "owner=AppleUSBUserHCI\n"
    "Idle sleep preventers: IODisplayWrangler\n");

// Puts nothing but line breaks between the given strings, so the caller supplies each line's
// indent. CounterIndentedByFour relies on this to place a counter at a depth the parser does not
// accept. With two empty lists the headings are still there.
QString listingWith(const QStringList& systemWide, const QStringList& perProcess) {
    return QStringLiteral("2026-12-14 11:02:47 +0000 \nAssertion status system-wide:\n") + systemWide.join("\n") +
           QStringLiteral("\nListed by owning process:\n") + perProcess.join("\n") +
           QStringLiteral("\nNo kernel power assertions.\n");
}

// The pid is filled in first and both strings in one call, so a percent sign followed by a digit
// in the process name is not mistaken for the placeholder of the type.
QString processLine(int pid, const QString& process, const QString& type) {
    return QStringLiteral("   pid %1(%2): [0x0000abcd00012345] 00:03:10 %3 named: \"held\" ")
        .arg(pid)
        .arg(process, type);
}

// Flattens an assertion to type:process:pid, for example "PreventUserIdleSystemSleep:zoom.us:88";
// one known from a system-wide counter alone reads "system:0" at the end. The order is kept, so
// comparing two lists also checks the order in which the parser returns them.
std::vector<QString> ids(const std::vector<PowerAssertion>& assertions) {
    std::vector<QString> out;
    for (const PowerAssertion& a : assertions)
        out.push_back(QStringLiteral("%1:%2:%3").arg(a.type, a.processName).arg(a.pid));
    return out;
}

// The detail line "Created for PID: 2211" must not change the owner of the entry above it, which
// stays coreaudiod with pid 190. The time and the word Created inside Music's quoted name must not
// be read as fields or as a detail line, and the kernel's USB entry yields no assertion.
TEST(AssertionListing, ReadsTheToolsListingPerProcessEntriesFirst) {
    const auto listing = telemetry::AssertionListing::parse(kRecordedListing);
    EXPECT_EQ(listing.shape, Shape::complete);
    // The counters add only "NetworkClientActive": the others are held by listed processes, and
    // UserIsActive is not one of the counted kinds.
    EXPECT_EQ(ids(listing.assertions),
              (std::vector<QString>{"UserIsActive:WindowServer:318", "PreventUserIdleSystemSleep:coreaudiod:190",
                                    "PreventUserIdleDisplaySleep:Music:2211", "NetworkClientActive:system:0"}));
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits.
// The expected strings have the form that ids() produces.
struct ListingCase {
    const char* name;
    QString text;
    Shape shape;
    std::vector<QString> expected;
};

class AssertionListingCases : public ::testing::TestWithParam<ListingCase> {};

// Shape and assertions are judged separately, because a truncated listing can still yield the
// entries that were read whole.
TEST_P(AssertionListingCases, Parses) {
    const auto listing = telemetry::AssertionListing::parse(GetParam().text);
    EXPECT_EQ(listing.shape, GetParam().shape);
    EXPECT_EQ(ids(listing.assertions), GetParam().expected);
}

const QString kZoom = processLine(88, "zoom.us", "PreventUserIdleSystemSleep");

// A counter's number says whether a kind is held, not how many entries to make: in
// CutBeforeTheProcesses a 2 gives one "system:0" entry, and in CutInsideAnEntry the same 2 adds
// nothing because zoom.us already holds that type. Two zoom.us processes, 88 and 89, with the same
// type collapse into the first. A pid too large for 64 bits drops its entry, yet the shape stays
// complete. Once the heading of the process part has been seen, a cut further on no longer makes
// the listing truncated.
INSTANTIATE_TEST_SUITE_P(
    Texts, AssertionListingCases,
    ::testing::Values(
        ListingCase{"Empty", QString(), Shape::empty, {}},
        ListingCase{"BlankLines", QStringLiteral("\n  \n"), Shape::empty, {}},
        ListingCase{"Garbage", QStringLiteral("\x01\x02 pmset: command not found\n%%%% (\n"), Shape::unrecognised, {}},
        ListingCase{"UsageMessage",
                    QStringLiteral("Usage: pmset <options>\nSee pmset(1) for details: 'man pmset'\n"),
                    Shape::unrecognised,
                    {}},
        // Cut in the middle of the second per-process line: the whole line is taken, the cut one
        // is not (its type may be cut too).
        ListingCase{"CutInsideAnEntry",
                    QStringLiteral("Assertion status system-wide:\n   PreventUserIdleSystemSleep     2\nListed by "
                                   "owning process:\n") +
                        kZoom + QStringLiteral("\n   pid 91(Safari): [0x0000abcd00012346] 00:00:04 PreventUserIdl"),
                    Shape::complete,
                    {"PreventUserIdleSystemSleep:zoom.us:88"}},
        ListingCase{"CutBeforeTheProcesses",
                    QStringLiteral("Assertion status system-wide:\n   PreventUserIdleSystemSleep     2\n   "
                                   "NoDisplaySl"),
                    Shape::truncated,
                    {"PreventUserIdleSystemSleep:system:0"}},
        ListingCase{
            "HeadCutOff", kZoom + QStringLiteral("\n"), Shape::truncated, {"PreventUserIdleSystemSleep:zoom.us:88"}},
        ListingCase{"SameTypeAndProcessTwice",
                    listingWith({}, {kZoom, processLine(89, "zoom.us", "PreventUserIdleSystemSleep")}),
                    Shape::complete,
                    {"PreventUserIdleSystemSleep:zoom.us:88"}},
        ListingCase{"CounterWithoutAHolder",
                    listingWith({QStringLiteral("   PreventUserIdleSystemSleep     1")}, {}),
                    Shape::complete,
                    {"PreventUserIdleSystemSleep:system:0"}},
        ListingCase{"CounterAtZero",
                    listingWith({QStringLiteral("   PreventUserIdleSystemSleep     0")}, {}),
                    Shape::complete,
                    {}},
        ListingCase{"CounterOfAnUncountedKind",
                    listingWith({QStringLiteral("   PreventSystemSleep     3")}, {}),
                    Shape::complete,
                    {}},
        ListingCase{"CounterIndentedByFour",
                    listingWith({QStringLiteral("    PreventUserIdleSystemSleep     1")}, {}),
                    Shape::complete,
                    {}},
        ListingCase{
            "ProcessIdBeyond64Bits",
            listingWith({}, {processLine(1, "x", "PreventUserIdleSystemSleep")
                                 .replace(QStringLiteral("pid 1("), QStringLiteral("pid 99999999999999999999("))}),
            Shape::complete,
            {}},
        // A name with a line break in it never swallows the next entry.
        ListingCase{"NameRunningIntoTheNextLine",
                    listingWith({}, {QStringLiteral("   pid 5(broken"), kZoom}),
                    Shape::complete,
                    {"PreventUserIdleSystemSleep:zoom.us:88"}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// The parser reads what the simulated Mac's stand-in prints, for assertions held by processes and
// by the machine's own system-wide counters.
TEST(AssertionListing, AgreesWithTheSimulatedMacsListing) {
    platform::ManualScheduler clock;
    platform::simmac::SimulatedMac mac(platform::simmac::SimulatedMacProfile::defaultProfile(), clock);
    std::uint32_t id = 0;
    ASSERT_EQ(mac.createAssertion(0, "PreventUserIdleSystemSleep", "Meeting", 255, id,
                                  platform::machine::ClientInfo{4242, "zoom.us"}),
              platform::kIOReturnSuccess);
    // This process name contains spaces, so the parser has to take everything between the
    // parentheses as the name.
    ASSERT_EQ(mac.createAssertion(0, "NoDisplaySleepAssertion", "Video Wake Lock", 255, id,
                                  platform::machine::ClientInfo{777, "Google Chrome He"}),
              platform::kIOReturnSuccess);
    // Gives both assertions an age of 75 seconds, so the listing is not taken at the moment they
    // were created.
    clock.advance(platform::seconds(75));
    const auto printed = platform::simmac::runPmset(mac, {"-g", "assertions"});
    ASSERT_EQ(printed.exitStatus, 0);
    const auto listing = telemetry::AssertionListing::parse(printed.standardOutput);
    EXPECT_EQ(listing.shape, Shape::complete);
    EXPECT_EQ(ids(listing.assertions), (std::vector<QString>{"PreventUserIdleSystemSleep:zoom.us:4242",
                                                             "NoDisplaySleepAssertion:Google Chrome He:777"}));
}

// --- the monitor -------------------------------------------------------------------------------

class PowerDrainMonitorTest : public ::testing::Test {
protected:
    // The log callback captures the fixture and appends to logLines. Members are constructed in
    // the order they are declared, so clock and logLines must stay above monitor.
    PowerDrainMonitorTest() : monitor(clock, [this](const QString& line) { logLines << line; }) {}

    // The callback is how the monitor obtains the listing, so pmsetRuns rises just when the
    // monitor really asks for it, and a test can tell a reused parse from a fresh one.
    std::optional<PowerDrainReport> snapshot(double watts, double percentage, const QString& source = "Battery") {
        return monitor.collectSnapshot(watts, percentage, source, [this]() -> std::optional<QString> {
            ++pmsetRuns;
            return listing;
        });
    }
    void advance(double s) { clock.advance(platform::seconds(s)); }

    platform::ManualScheduler clock;
    QStringList logLines;
    PowerDrainMonitor monitor;
    // Starts with no assertions, so severity depends on the watts unless a test sets another text.
    // A nullopt stands for a run that gave no text.
    std::optional<QString> listing = listingWith({}, {});
    int pmsetRuns = 0;
};

// The source is compared exactly: "battery" in lower case gets no report either. The 60 seconds
// put the first parse past its 55, so a run count still at 1 shows that these snapshots return
// without asking for the listing.
TEST_F(PowerDrainMonitorTest, GivesNoReportOffBatteryAndKeepsItsBuffers) {
    ASSERT_TRUE(snapshot(12, 80));
    advance(60);
    EXPECT_FALSE(snapshot(30, 79, "AC"));
    EXPECT_FALSE(snapshot(30, 79, "Unknown"));
    EXPECT_FALSE(snapshot(30, 79, "battery"));
    EXPECT_EQ(pmsetRuns, 1);
}

// One pair has no span to measure, so the percentage rate is 0 although 14.5 W are drawn. The
// display clock starts at this very snapshot, hence 0 minutes despite the display assertion.
TEST_F(PowerDrainMonitorTest, FirstSnapshotReportsThatReadingAlone) {
    listing = listingWith({}, {processLine(9, "Keynote", "NoDisplaySleepAssertion")});
    const auto report = snapshot(14.5, 80);
    ASSERT_TRUE(report);
    EXPECT_DOUBLE_EQ(report->drainRateWatts, 14.5);
    EXPECT_DOUBLE_EQ(report->drainRatePercentPerHour, 0);
    EXPECT_DOUBLE_EQ(report->expectedDrainRateWatts, 8.0);
    EXPECT_EQ(report->displayOnMinutes, 0);
    EXPECT_EQ(report->severity, DrainSeverity::elevated); // 14.5 > 1.3 × 8
    EXPECT_TRUE(report->recommendations.empty());
    EXPECT_EQ(report->timestamp, clock.wallNow());
}

// The readings rise by 1 W a minute, so the last six, 3 to 8, average 5.5 W, while all eight would
// give 4.5 W. The charge falls by 1 % a minute, which makes the expected rate 60 % an hour.
TEST_F(PowerDrainMonitorTest, AveragesTheLastSixReadingsAndRatesTheLastTwelve) {
    for (int i = 1; i <= 7; ++i) {
        snapshot(i, 100 - i);
        advance(60);
    }
    auto report = snapshot(8, 92); // readings 3..8
    EXPECT_DOUBLE_EQ(report->drainRateWatts, (3 + 4 + 5 + 6 + 7 + 8) / 6.0);
    // Here the clock moves before the reading, while the first loop moved it afterwards; together
    // they keep neighbouring readings exactly 60 seconds apart.
    for (int i = 9; i <= 13; ++i) {
        advance(60);
        report = snapshot(8, 100 - i);
    }
    // Thirteen pairs were offered; the oldest kept is the second (98 %), 11 minutes before the last.
    EXPECT_NEAR(report->drainRatePercentPerHour, (98.0 - 87.0) / (11 * 60) * 3600, 1e-9);
}

struct RateCase {
    double seconds;
    double from;
    double to;
    double rate;
};

// The fixture already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class DrainRate : public PowerDrainMonitorTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DrainRate, FromTheOldestToTheNewestPair) {
    snapshot(10, GetParam().from);
    advance(GetParam().seconds);
    EXPECT_NEAR(snapshot(10, GetParam().to)->drainRatePercentPerHour, GetParam().rate, 0.05);
}

// The span must be longer than 10 seconds: a drop of 1 % in exactly 10 gives 0, in 11 it gives 1 /
// 11 × 3600 = 327.3 % an hour. A charge that rises from 70 to 72 gives 0 rather than a negative
// rate.
INSTANTIATE_TEST_SUITE_P(Pairs, DrainRate,
                         ::testing::Values(RateCase{10, 80, 79, 0}, RateCase{11, 80, 79, 327.3},
                                           RateCase{600, 70, 72, 0}, RateCase{3600, 70, 70, 0}));

// The age counts from the run itself, and reuse does not extend it. The snapshot at 30 seconds
// takes the stored parse; the one at exactly 55 seconds runs the tool again.
TEST_F(PowerDrainMonitorTest, ReusesTheAssertionParseFor55Seconds) {
    snapshot(10, 80);
    advance(30);
    snapshot(10, 80);
    EXPECT_EQ(pmsetRuns, 1);
    advance(25);
    snapshot(10, 80);
    EXPECT_EQ(pmsetRuns, 2);
}

// A system-wide counter with no owning process is enough to show the display awake. The severity
// comes from the display time alone, since 10 W is not above 1.3 × 8 = 10.4 W.
TEST_F(PowerDrainMonitorTest, ClocksTheDisplayFromTheFirstSnapshotThatShowsItAwake) {
    const QString awake = listingWith({QStringLiteral("   NoDisplaySleepAssertion     1")}, {});
    listing = awake;
    EXPECT_EQ(snapshot(10, 80)->displayOnMinutes, 0);
    advance(361 * 60);
    const auto report = snapshot(10, 70);
    EXPECT_EQ(report->displayOnMinutes, 361);
    EXPECT_EQ(report->severity, DrainSeverity::high); // 3 display points
    // Mains snapshots neither start nor stop the clock.
    advance(60);
    snapshot(10, 70, "AC");
    advance(60);
    // 361 minutes plus one before and one after the mains snapshot make 363. The first listing
    // without a display assertion resets the clock to 0.
    EXPECT_EQ(snapshot(10, 70)->displayOnMinutes, 363);
    listing = listingWith({}, {});
    advance(60);
    EXPECT_EQ(snapshot(10, 70)->displayOnMinutes, 0);
}

// Four assertions come out: the three process entries, and NoIdleSleepAssertion from its counter.
// The PreventUserIdleSystemSleep counter adds none, as zoom.us and Safari hold that type. Two of
// the four count as sleep preventers.
TEST_F(PowerDrainMonitorTest, CountsSleepPreventersOfBothPassesAndJudgesThem) {
    listing = listingWith(
        {QStringLiteral("   PreventUserIdleSystemSleep     1"), QStringLiteral("   NoIdleSleepAssertion     1")},
        {kZoom, processLine(91, "Safari", "PreventUserIdleSystemSleep"), processLine(92, "backupd", "BackgroundTask")});
    const auto report = snapshot(9, 80);
    EXPECT_EQ(report->sleepPreventionCount, 2);
    EXPECT_EQ(report->severity, DrainSeverity::elevated); // 1 for the preventers; 9 W is not above 10.4 W
    EXPECT_EQ(report->assertions.size(), 4u);

    // From the recorded listing the advice names the app that keeps the Mac awake.
    listing = kRecordedListing;
    // Without this step the monitor would still use the parse of the previous listing.
    advance(60);
    // The mean is (9 + 40) / 2 = 24.5 W, and half a percent in 60 seconds is a rate of 30 % an
    // hour. Music's assertion concerns the display and is not counted, which leaves coreaudiod as
    // the one preventer.
    const auto recorded = snapshot(40, 79.5);
    EXPECT_EQ(recorded->sleepPreventionCount, 1);
    EXPECT_EQ(recorded->severity, DrainSeverity::high); // 2 for the mean draw of 24.5 W, 1 for the preventer
    QStringList titles;
    for (const DrainRecommendation& item : PowerDrainEngine::generateDrainInsights(*recorded))
        titles << item.title();
    EXPECT_EQ(titles, (QStringList{"Elevated Power Draw", "Sleep Prevented by coreaudiod", "Fast Battery Drain"}));
}

// After hours on mains the first rate is not computed across the gap.
TEST_F(PowerDrainMonitorTest, StartsAfreshOnTheChangeToBattery) {
    snapshot(30, 90);
    advance(60);
    snapshot(30, 89);
    advance(60);
    // This snapshot lets the monitor see the change of source. The next battery reading then
    // starts new buffers: 6 W stands alone instead of being averaged with the two readings of 30
    // W.
    EXPECT_FALSE(snapshot(30, 88, "AC"));
    advance(4 * 3600);
    const auto first = snapshot(6, 100);
    EXPECT_DOUBLE_EQ(first->drainRateWatts, 6);
    EXPECT_DOUBLE_EQ(first->drainRatePercentPerHour, 0);
    advance(60);
    EXPECT_NEAR(snapshot(6, 99.5)->drainRatePercentPerHour, 30, 1e-9);
}

// The three faults are no text at all, unrecognisable text, and a listing cut inside its first
// counter. A report still comes each time, and 9 W without preventers is normal.
TEST_F(PowerDrainMonitorTest, ABrokenListingIsLoggedOnceAndGivesNoAssertions) {
    for (const std::optional<QString>& text :
         {std::optional<QString>(), std::optional<QString>(QString::fromLatin1("garbage \xff\xfe")),
          std::optional<QString>(QStringLiteral("Assertion status system-wide:\n   PreventUserIdleSys"))}) {
        // The log is emptied for each fault, yet one line is expected every time: passing from one
        // fault to a different one is logged anew.
        logLines.clear();
        listing = text;
        advance(60);
        auto report = snapshot(9, 80);
        ASSERT_TRUE(report);
        EXPECT_TRUE(report->assertions.empty());
        EXPECT_EQ(report->sleepPreventionCount, 0);
        EXPECT_EQ(report->severity, DrainSeverity::normal);
        ASSERT_EQ(logLines.size(), 1);
        EXPECT_TRUE(logLines.front().startsWith(QStringLiteral("[POWER] pmset -g assertions")));
        // Past the 55 seconds the same bad listing is fetched and parsed again, so the missing
        // second line is due to the monitor's memory of the fault and not to a reused parse.
        advance(60);
        snapshot(9, 80);
        EXPECT_EQ(logLines.size(), 1) << "a lasting fault is logged once";
    }
    listing = kRecordedListing;
    advance(60);
    snapshot(9, 80);
    EXPECT_EQ(logLines.back(), QStringLiteral("[POWER] Power-assertion listing readable again."));
}

} // namespace
