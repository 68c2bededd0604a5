#pragma once

#include <functional>

namespace harness {

// Handles this thread's events until `condition` holds or `timeoutMs` pass; whether it held. The
// thread sleeps in the event loop between checks, woken by any event and at least every `pollMs`
// for conditions that no event announces (another process's state), so a wait costs the programs
// under test no CPU.
bool waitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs = 20);

} // namespace harness
