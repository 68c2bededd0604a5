/*
 * Counts callbacks on a manual clock to check when HeapRelease fires after clients leave, without
 * real waiting.
 */
#include "BrenmoralixDaemon/service/HeapRelease.h"

#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct HeapReleaseTest : ::testing::Test {
    platform::ManualScheduler clock;
    int releases = 0;
    // Declared last, so it is destroyed before the clock and counter it uses.
    HeapRelease heap{clock, [this] { ++releases; }, 2s};
};

TEST_F(HeapReleaseTest, ReleasesOnceTheLastClientHasBeenGoneForTheSettlingTime) {
    heap.clientLeft(1);
    clock.advance(10s);
    EXPECT_EQ(releases, 0) << "a client is still connected";

    heap.clientLeft(0);
    clock.advance(1s);
    EXPECT_EQ(releases, 0);
    clock.advance(1s);
    EXPECT_EQ(releases, 1);
    clock.advance(60s);
    EXPECT_EQ(releases, 1) << "once per visit";
}

TEST_F(HeapReleaseTest, ClientsLeavingTogetherReleaseOnceAfterTheLast) {
    heap.clientLeft(0);
    clock.advance(1s);
    // Restarts the wait at 1 s: the release moves from 2 s to 3 s, so the count is still 0 at 2 s.
    heap.clientLeft(0);
    clock.advance(1s);
    EXPECT_EQ(releases, 0);
    clock.advance(1s);
    EXPECT_EQ(releases, 1);
}

TEST_F(HeapReleaseTest, NothingRunsAfterItIsGone) {
    {
        HeapRelease shortLived(
            clock, [this] { ++releases; }, 2s);
        // Leaves a release pending when the scope ends; the clock and counter live on to reveal a
        // late call.
        shortLived.clientLeft(0);
    }
    clock.advance(10s);
    EXPECT_EQ(releases, 0);
}

} // namespace
