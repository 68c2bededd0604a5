/*
 * Checks which visibility changes reach the two feeds. Told records the calls as lists, so the
 * tests compare the whole sequence and a repeated value fails as much as a missing one. Both feeds
 * get a first value during construction; after that they are told only of changes.
 */
#include "Brenmoralix/shell/WindowsOnScreen.h"

#include <QWindow>
#include <gtest/gtest.h>

namespace {

// What each feed was told, in order.
struct Told {
    std::vector<bool> readings;
    std::vector<bool> nativeLimit;
    // The lambdas hold a pointer to this object, so it must stay in place and be declared before
    // the WindowsOnScreen that calls them.
    WindowsOnScreen::Feeds feeds() {
        return {[this](bool shown) { readings.push_back(shown); },
                [this](bool shown) { nativeLimit.push_back(shown); }};
    }
};

TEST(WindowsOnScreenTest, ReadingsFollowEitherWindowAndTheNativeLimitTheDashboardAlone) {
    QWindow panel;
    Told told;
    WindowsOnScreen onScreen(panel, told.feeds());
    EXPECT_EQ(told.readings, std::vector<bool>{false});
    EXPECT_EQ(told.nativeLimit, std::vector<bool>{false});

    panel.show();
    panel.hide();
    EXPECT_EQ(told.readings, (std::vector<bool>{false, true, false}));

    QWindow dashboard; // built later, when first asked for
    onScreen.setDashboard(dashboard);
    dashboard.show();
    panel.show(); // the panel over the dashboard changes nothing
    panel.hide();
    EXPECT_EQ(told.readings, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(told.nativeLimit, (std::vector<bool>{false, true}));

    // The panel is already hidden, so this hides the last window and turns both feeds off.
    dashboard.hide();
    EXPECT_EQ(told.readings, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(told.nativeLimit, (std::vector<bool>{false, true, false}));
}

TEST(WindowsOnScreenTest, ADashboardAlreadyShownWhenItArrivesCountsAtOnce) {
    QWindow panel;
    QWindow dashboard;
    dashboard.show();
    Told told;
    WindowsOnScreen onScreen(panel, told.feeds());
    onScreen.setDashboard(dashboard);
    EXPECT_EQ(told.readings, (std::vector<bool>{false, true}));
    EXPECT_EQ(told.nativeLimit, (std::vector<bool>{false, true}));
}

} // namespace
