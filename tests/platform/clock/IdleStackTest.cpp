#include "platform/clock/IdleStack.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kDeep = 256 * 1024;

struct Span {
    std::uintptr_t low;
    std::uintptr_t high;
};

// Dirties `kDeep` bytes of stack below the caller and says where they were.
[[gnu::noinline]] Span goDeep() {
    volatile char buffer[kDeep];
    for (std::size_t i = 0; i < kDeep; i += 512)
        buffer[i] = static_cast<char>(i);
    const auto low = reinterpret_cast<std::uintptr_t>(&buffer[0]);
    return {low, low + kDeep};
}

std::size_t residentPages(Span span) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t low = (span.low + page - 1) & ~(page - 1);
    const std::uintptr_t high = span.high & ~(page - 1);
    std::vector<unsigned char> resident((high - low) / page);
    if (::mincore(reinterpret_cast<void*>(low), high - low, resident.data()) != 0)
        return resident.size();
    std::size_t count = 0;
    for (unsigned char r : resident)
        count += r & 1;
    return count;
}

// Dirties the stack deep below the caller and says which part of it lies well below the caller's
// frame: a release keeps the pages just below its own caller.
Span dirtyWellBelow() {
    const Span deep = goDeep();
    return {deep.low, deep.high - 64 * 1024};
}

// The deep pages are given back, those near the caller are kept, and the thread carries on.
void expectDeepPagesGivenBack() {
    const Span wellBelow = dirtyWellBelow();
    ASSERT_GT(residentPages(wellBelow), 0u);
    platform::releaseIdleStack();
    EXPECT_EQ(residentPages(wellBelow), 0u);
    EXPECT_GT(residentPages(dirtyWellBelow()), 0u); // the pages come back on use
}

using Clock = platform::IdleStackRelease::Clock;
using namespace std::chrono_literals;

// Runs `steps` on a worker thread of their own with that thread's release, which gives the stack
// back after two idle seconds, and a start well clear of the clock's zero to drive it from.
template <class Steps> void withReleaseOnAWorker(Steps steps) {
    std::thread worker([&steps] {
        platform::IdleStackRelease release(2s);
        steps(release, Clock::time_point() + 1h);
    });
    worker.join();
}

} // namespace

TEST(IdleStack, AWorkerThreadGivesBackWhatItUsedDeepDown) {
    std::thread worker(expectDeepPagesGivenBack);
    worker.join();
}

TEST(IdleStack, TheMainThreadGivesBackWhatItUsedDeepDown) {
    expectDeepPagesGivenBack();
}

TEST(IdleStack, AThreadWhoseWorkComesCloseTogetherKeepsItsStackUntilItHasBeenIdleAWhile) {
    withReleaseOnAWorker([](platform::IdleStackRelease& release, Clock::time_point start) {
        EXPECT_EQ(release.beforeBlocking(start), Clock::time_point::max()) << "nothing held before any work";
        release.worked(start);
        EXPECT_EQ(release.beforeBlocking(start + 1ms), Clock::time_point::max()) << "the first work is no series";

        const Span wellBelow = dirtyWellBelow();
        release.worked(start + 1s);
        EXPECT_EQ(release.beforeBlocking(start + 1s + 1999ms), start + 3s) << "wakes to give it back when due";
        EXPECT_GT(residentPages(wellBelow), 0u) << "kept while work comes close together";

        EXPECT_EQ(release.beforeBlocking(start + 3s), Clock::time_point::max());
        EXPECT_EQ(residentPages(wellBelow), 0u) << "given back once idle";
        EXPECT_EQ(release.beforeBlocking(start + 4s), Clock::time_point::max()) << "and only once";
    });
}

TEST(IdleStack, AThreadWhoseWorkComesSeldomGivesItsStackBackAsSoonAsItIsDone) {
    withReleaseOnAWorker([](platform::IdleStackRelease& release, Clock::time_point start) {
        release.worked(start);
        release.beforeBlocking(start);

        const Span wellBelow = dirtyWellBelow();
        // One piece of work after a long gap, however many steps it takes before the thread blocks.
        release.worked(start + 2s);
        release.worked(start + 2s + 1ms);
        ASSERT_GT(residentPages(wellBelow), 0u);
        EXPECT_EQ(release.beforeBlocking(start + 2s + 1ms), Clock::time_point::max()) << "no wake-up needed";
        EXPECT_EQ(residentPages(wellBelow), 0u);
    });
}
