/*
 * Checks that a closed window is deleted and that the next request builds a new one at the old
 * position, keeping the old size as far as the new window's limits allow. The builder lambda
 * counts its runs and gives the second window its limits from the test parameter, while the other
 * lambda counts the windows it is told of. Each case takes the same path: ask, show, place, close,
 * wait for the deletion, ask again.
 */
#include "Brenmoralix/shell/WindowOnDemand.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

struct Reopening {
    const char* name;
    QSize nextMinimum; // the size limits of the window built next
    QSize nextMaximum;
    QRect closedAt;
    QRect reopenedAt;
};

class WindowOnDemandTest : public testing::TestWithParam<Reopening> {};

TEST_P(WindowOnDemandTest, AClosedWindowIsDeletedAndBuiltAgainWhereItWasAtTheSizeItHad) {
    const Reopening& reopening = GetParam();
    int builds = 0;
    int heard = 0;
    WindowOnDemand onDemand(
        [&]() -> QWindow* {
            auto* window = new QWindow;
            window->resize(1100, 720);
            if (++builds > 1) {
                window->setMinimumSize(reopening.nextMinimum);
                window->setMaximumSize(reopening.nextMaximum);
                // In the first case this builds the window at 1000 by 680, so the test passes only
                // if 1200 by 800 is put back afterwards.
                window->resize(reopening.nextMinimum);
            }
            return window;
        },
        [&heard](QWindow&) { ++heard; });

    QPointer<QWindow> first = onDemand.window();
    ASSERT_TRUE(first);
    EXPECT_EQ(onDemand.window(), first) << "one window while it is open";
    first->show();
    first->setGeometry(reopening.closedAt);
    first->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 10000)) << "deleted once closed";

    // The second window is not closed in this test, so the test owns and deletes it.
    const std::unique_ptr<QWindow> second(onDemand.window());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->geometry(), reopening.reopenedAt);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(heard, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowOnDemandTest,
    testing::Values(
        Reopening{"TheSameLimits", {1000, 680}, {16777215, 16777215}, {40, 50, 1200, 800}, {40, 50, 1200, 800}},
        // The installation window after the dashboard: its own size, where the dashboard was.
        Reopening{"ASmallerWindow", {600, 500}, {600, 500}, {40, 50, 1200, 800}, {40, 50, 600, 500}},
        // The dashboard after the installation window.
        Reopening{"ALargerWindow", {1000, 680}, {16777215, 16777215}, {70, 20, 600, 500}, {70, 20, 1000, 680}}),
    [](const testing::TestParamInfo<Reopening>& info) { return std::string(info.param.name); });

} // namespace
