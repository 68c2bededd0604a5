#pragma once

#include "platform/clock/Scheduler.h"

namespace platform {

// A pause drawn at random from nothing up to `ceiling`, every length as likely ("full jitter"): the
// clients that failed together, when a server went away, come back spread over the pause rather
// than together at its end. Thread-safe.
Duration fullJitter(Duration ceiling);

} // namespace platform
