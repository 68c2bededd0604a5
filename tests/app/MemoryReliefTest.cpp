#include "Brenmoralix/shell/MemoryRelief.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QQmlEngine>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(MemoryReliefTest, APageLeftOrTheDashboardOpenedOrClosedIsRelievedOnceThingsSettle) {
    QQmlEngine engine;
    platform::MemoryPreferences preferences;
    DashboardModel dashboard(preferences, {});
    QWindow window;
    int trims = 0;
    MemoryRelief relief(engine, {[&trims] { ++trims; }, 50ms});
    relief.followPages(dashboard);
    relief.followWindow(window);
    // Whether the reliefs reach `expected` and no other follows.
    const auto relievedTimes = [&trims](int expected) {
        const bool reached = QTest::qWaitFor([&] { return trims >= expected; }, 10000);
        QTest::qWait(300);
        return reached && trims == expected;
    };

    // Two pages left one after the other: one relief.
    dashboard.select(QStringLiteral("Settings"));
    dashboard.select(QStringLiteral("Automation"));
    EXPECT_TRUE(relievedTimes(1));

    // Nothing let go: the same page chosen again, the update banner's state changed.
    dashboard.select(QStringLiteral("Automation"));
    DashboardInputs update;
    update.updateAvailable = true;
    update.latestVersion = QStringLiteral("2.0");
    dashboard.setInputs(update);
    EXPECT_TRUE(relievedTimes(1));

    window.show();
    EXPECT_TRUE(relievedTimes(2));
    window.hide();
    EXPECT_TRUE(relievedTimes(3));
}

} // namespace
