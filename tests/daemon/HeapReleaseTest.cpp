#include "BrenmoralixDaemon/control/HeapRelease.h"

#include "platform/clock/ManualScheduler.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

struct HeapReleaseTest : ::testing::Test {
    platform::ManualScheduler clock;
    int releases = 0;
    HeapRelease heap{clock, [this] { ++releases; }, seconds(2)};
};

TEST_F(HeapReleaseTest, ReleasesOnceTheLastClientHasBeenGoneForTheSettlingTime) {
    heap.clientLeft(1);
    clock.advance(seconds(10));
    EXPECT_EQ(releases, 0) << "a client is still connected";

    heap.clientLeft(0);
    clock.advance(seconds(1));
    EXPECT_EQ(releases, 0);
    clock.advance(seconds(1));
    EXPECT_EQ(releases, 1);
    clock.advance(seconds(60));
    EXPECT_EQ(releases, 1) << "once per visit";
}

TEST_F(HeapReleaseTest, ClientsLeavingTogetherReleaseOnceAfterTheLast) {
    heap.clientLeft(0);
    clock.advance(seconds(1));
    heap.clientLeft(0);
    clock.advance(seconds(1));
    EXPECT_EQ(releases, 0);
    clock.advance(seconds(1));
    EXPECT_EQ(releases, 1);
}

TEST_F(HeapReleaseTest, NothingRunsAfterItIsGone) {
    {
        HeapRelease shortLived(
            clock, [this] { ++releases; }, seconds(2));
        shortLived.clientLeft(0);
    }
    clock.advance(seconds(10));
    EXPECT_EQ(releases, 0);
}

} // namespace
