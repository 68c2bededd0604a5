/*
 * Reads the kernel's boot-time clock, or the monotonic clock where CLOCK_BOOTTIME is not defined,
 * as one nanosecond count.
 */
#include "platform/clock/BootClock.h"

#include <ctime>

namespace platform {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace platform
