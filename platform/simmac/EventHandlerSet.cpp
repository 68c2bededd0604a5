/*
 * Keeps event handlers under increasing tokens, so they are called in the order they were added,
 * with a mutex guarding the map.
 */
#include "platform/simmac/MachineChannel.h"

namespace platform::simmac {

int EventHandlerSet::add(MachineChannel::EventHandler handler) {
    std::lock_guard lock(mutex_);
    const int token = next_++;
    handlers_[token] = std::move(handler);
    return token;
}

void EventHandlerSet::remove(int token) {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
}

void EventHandlerSet::deliver(const MachineEvent& event) {
    std::map<int, MachineChannel::EventHandler> copy;
    {
        std::lock_guard lock(mutex_);
        copy = handlers_;
    }
    // Handlers run unlocked, so they may add or remove handlers themselves.
    for (const auto& [token, handler] : copy) {
        // The check is repeated before each call, so a handler removed by an earlier one is
        // skipped; handlers added meanwhile wait for the next event.
        std::unique_lock lock(mutex_);
        if (!handlers_.count(token))
            continue;
        lock.unlock();
        handler(event);
    }
}

} // namespace platform::simmac
