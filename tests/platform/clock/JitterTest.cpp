#include "platform/clock/Jitter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Pauses of many clients that failed together spread over the whole of the pause: none past its
// ceiling, some near nothing and some near the ceiling.
TEST(Jitter, PausesSpreadFromNothingToTheCeiling) {
    const platform::Duration ceiling = platform::seconds(10);
    platform::Duration shortest = ceiling;
    platform::Duration longest = platform::Duration::zero();
    for (int draw = 0; draw < 2000; ++draw) {
        const platform::Duration pause = platform::fullJitter(ceiling);
        ASSERT_GE(pause, platform::Duration::zero());
        ASSERT_LE(pause, ceiling);
        shortest = std::min(shortest, pause);
        longest = std::max(longest, pause);
    }
    EXPECT_LT(shortest, platform::seconds(0.5));
    EXPECT_GT(longest, platform::seconds(9.5));
    EXPECT_EQ(platform::fullJitter(platform::Duration::zero()), platform::Duration::zero());
}

} // namespace
