/*
 * Drives a RepeatWindow with made-up instants in place of a clock, so a 60-second window begins
 * and ends without waiting, while note() ranks an occurrence within its window and close() hands
 * back the repeats counted in ended ones.
 */
#include "platform/log/RepeatWindow.h"

#include <gtest/gtest.h>

using platform::MonotonicTime;
using platform::RepeatWindow;
using platform::seconds;
using Occurrence = RepeatWindow::Occurrence;

namespace {

TEST(RepeatWindowTest, TheFirstOfAKindIsWrittenAndItsRepeatsCountedUntilTheWindowCloses) {
    RepeatWindow window(seconds(60));
    const MonotonicTime start{};
    EXPECT_EQ(window.note(QStringLiteral("a"), start), Occurrence::First);
    EXPECT_EQ(window.note(QStringLiteral("a"), start + seconds(1)), Occurrence::FirstRepeat);
    EXPECT_EQ(window.note(QStringLiteral("a"), start + seconds(2)), Occurrence::Repeat);
    EXPECT_EQ(window.note(QStringLiteral("b"), start + seconds(2)), Occurrence::First);
    EXPECT_EQ(window.windowEnd(QStringLiteral("a")), start + seconds(60));

    EXPECT_TRUE(window.close(start + seconds(59)).empty());
    const auto closed = window.close(start + seconds(60));
    ASSERT_EQ(closed.size(), 1u); // "b" had no repeats: nothing to say
    // Three notes of "a" within the window give 2, because the first occurrence is not a repeat.
    EXPECT_EQ(closed[0], std::make_pair(QStringLiteral("a"), 2));
    EXPECT_EQ(window.note(QStringLiteral("a"), start + seconds(61)), Occurrence::First);
}

TEST(RepeatWindowTest, ACountIsNotLostWhenTheNextEventComesBeforeTheClose) {
    RepeatWindow window(seconds(60));
    const MonotonicTime start{};
    window.note(QStringLiteral("a"), start);
    window.note(QStringLiteral("a"), start + seconds(1));
    // The window ended, its close() has not run yet, and the same event comes again.
    EXPECT_EQ(window.note(QStringLiteral("a"), start + seconds(61)), Occurrence::First);
    // The window reopened at 61 s is still running at 62 s, so the one entry is the repeat from 1
    // s, carried over from the window that ended at 60 s.
    const auto closed = window.close(start + seconds(62));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].second, 1);
}

} // namespace
