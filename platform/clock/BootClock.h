#pragma once

#include <chrono>

namespace platform {

// Time since boot, including time spent asleep, and immune to changes of the date. A laptop that
// sleeps through the night must find a 900 s cooldown long over in the morning; the ordinary
// monotonic clock stops during suspend on Linux and would stretch it by the night.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

} // namespace platform
