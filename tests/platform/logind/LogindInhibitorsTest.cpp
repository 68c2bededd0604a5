/*
 * Checks how logind's inhibitor locks are turned into the power-assertion listing that the
 * telemetry parser reads. The parameterised cases feed lock lists straight to
 * assertionListingText() and parse the text back, so writer and parser are tested as a pair. The
 * other tests go through LogindPmsetReadings on a private bus, where the answer arrives later
 * through a callback while the event loop runs, and is empty when there is no logind.
 */
#include "platform/logind/LogindInhibitors.h"
#include "BrenmoralixDaemon/telemetry/PowerAssertionListing.h"
#include "platform/clock/Scheduler.h"
#include "tests/platform/logind/MockLogind.h"

namespace {

using platform::logind::Inhibitor;

struct Expected {
    QString type;
    QString processName;
    qint64 pid;
};

std::vector<Expected> assertionsIn(const QString& text) {
    const telemetry::AssertionListing listing = telemetry::AssertionListing::parse(text);
    // An incomplete parse fails here with the text shown, so a cut-off listing cannot pass as one
    // with fewer assertions.
    EXPECT_EQ(listing.shape, telemetry::AssertionListing::Shape::complete) << text.toStdString();
    std::vector<Expected> found;
    for (const PowerAssertion& assertion : listing.assertions)
        found.push_back({assertion.type, assertion.processName, assertion.pid});
    return found;
}

// Lets EXPECT_EQ compare whole vectors, so the order of the assertions counts as well as their
// content.
bool operator==(const Expected& a, const Expected& b) {
    return a.type == b.type && a.processName == b.processName && a.pid == b.pid;
}

// GoogleTest calls this for failure messages; without it the struct would be shown as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) {
    *out << e.type.toStdString() << "/" << e.processName.toStdString() << "/" << e.pid;
}

struct ListingCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    QList<Inhibitor> inhibitors;
    std::vector<Expected> expected;
};

void PrintTo(const ListingCase& c, std::ostream* out) {
    *out << c.name;
}

class LogindInhibitorsListingTest : public ::testing::TestWithParam<ListingCase> {};

// What reads the power-assertion listing finds logind's locks in it as assertions.
TEST_P(LogindInhibitorsListingTest, BlockingLocksAreListedAsPowerAssertions) {
    // A fixed time keeps the text the same from run to run.
    const QString text = platform::logind::assertionListingText(GetParam().inhibitors,
                                                                QDateTime(QDate(2026, 12, 17), QTime(9, 30), Qt::UTC));
    EXPECT_EQ(assertionsIn(text), GetParam().expected) << text.toStdString();
}

const QString kIdle = QStringLiteral("PreventUserIdleSystemSleep");
const QString kSleep = QStringLiteral("PreventSystemSleep");

// A lock's first field is a colon-separated list, so one lock can give two assertions:
// "sleep:idle" held by pid 77 yields the idle one first and then the sleep one, although the list
// names sleep first. A "block-weak" lock counts like "block". In the last case "Player
// (video)\nnext" becomes "Player [video] next", and the empty name with pid 6 becomes "pid 6".
INSTANTIATE_TEST_SUITE_P(
    Locks, LogindInhibitorsListingTest,
    ::testing::Values(
        ListingCase{"none", {}, {}},
        ListingCase{"idle", {{"idle", "Firefox", "Playing video", "block", 1000, 4242}}, {{kIdle, "Firefox", 4242}}},
        ListingCase{"sleepAndIdle",
                    {{"sleep:idle", "backup", "Copying files", "block", 0, 77}},
                    {{kIdle, "backup", 77}, {kSleep, "backup", 77}}},
        // Delay locks (the service's own too), keys, the lid and power-off keep nothing awake.
        ListingCase{"notKeepingAwake",
                    {{"sleep", "Brenmoralix", "Pausing charging", "delay", 0, 10},
                     {"handle-power-key:handle-lid-switch", "GNOME", "Handling keys", "block", 1000, 11},
                     {"shutdown", "apt", "Upgrading", "block", 0, 12}},
                    {}},
        // A name that would run into the listing's next field is kept to one line without parentheses;
        // no name at all is the pid.
        ListingCase{"names",
                    {{"idle", "Player (video)\nnext", "Playing \"x\"\nnow", "block", 1000, 5},
                     {"sleep", "", "", "block-weak", 1000, 6}},
                    {{kIdle, "Player [video] next", 5}, {kSleep, "pid 6", 6}}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// The listing asked of logind: handed over later on the main queue, another program's lock in it.
TEST(LogindInhibitorsTest, ListInhibitorsArrivesAsTheAssertionListing) {
    MockLogind logind;
    if (!logind.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(logind.logindRunning()) << "python3-dbusmock's logind did not start";
    // The descriptors returned here have to outlive the request below, since a lock ends when its
    // descriptor is closed.
    const QDBusUnixFileDescriptor player = logind.inhibit(QStringLiteral("idle"), QStringLiteral("Firefox"),
                                                          QStringLiteral("Playing video"), QStringLiteral("block"));
    ASSERT_TRUE(player.isValid());
    // A delay lock, which must not turn up in the listing compared below.
    const QDBusUnixFileDescriptor own = logind.inhibit(QStringLiteral("sleep"), QStringLiteral("Brenmoralix"),
                                                       QStringLiteral("Pausing charging"), QStringLiteral("delay"));
    const QString name = QStringLiteral("logind-inhibitors-test");
    {
        platform::logind::LogindPmsetReadings readings(logind.connect(name));
        EXPECT_FALSE(readings.customSettings());
        EXPECT_FALSE(readings.chargeLimitSettings());
        bool answered = false;
        std::optional<QString> listing;
        readings.assertionListing(platform::Scheduler::shared(), [&](std::optional<QString> text) {
            answered = true;
            listing = std::move(text);
        });
        // The callback must not run inside the call itself; it comes once waitFor() lets the event
        // loop turn.
        EXPECT_FALSE(answered);
        ASSERT_TRUE(harness::waitFor([&] { return answered; }, 30000));
        ASSERT_TRUE(listing);
        // dbusmock's logind gives every lock the pid 123456.
        EXPECT_EQ(assertionsIn(*listing), (std::vector<Expected>{{kIdle, "Firefox", 123456}}));
    }
    QDBusConnection::disconnectFromBus(name);
}

TEST(LogindInhibitorsTest, WithoutLogindThereIsNoListing) {
    MockLogind bus(false);
    if (!bus.busRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    const QString name = QStringLiteral("logind-inhibitors-absent-test");
    {
        platform::logind::LogindPmsetReadings readings(bus.connect(name));
        bool answered = false;
        // Starts with a value, so the final check can tell an answer of nothing from a callback
        // that set nothing.
        std::optional<QString> listing = QStringLiteral("unset");
        readings.assertionListing(platform::Scheduler::shared(), [&](std::optional<QString> text) {
            answered = true;
            listing = std::move(text);
        });
        ASSERT_TRUE(harness::waitFor([&] { return answered; }, 30000));
        EXPECT_FALSE(listing);
    }
    QDBusConnection::disconnectFromBus(name);
}

} // namespace
