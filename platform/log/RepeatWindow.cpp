/*
 * Collapses repeated lines: the first occurrence of a key opens a window of fixed length, later
 * ones are only counted, and a scheduled close writes a summary of the count.
 */
#include "platform/log/RepeatWindow.h"

namespace platform {

// With a 10 s window, notes at 0, 3 and 5 s give First, FirstRepeat and Repeat. One at 10 s is
// First again, and the count of 2 moves to unreported_.
RepeatWindow::Occurrence RepeatWindow::note(const QString& key, MonotonicTime now) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.end > now)
        return it->second.repeats++ == 0 ? Occurrence::FirstRepeat : Occurrence::Repeat;
    // A window that ended before its close() ran: its count is reported by the next close().
    if (it != entries_.end() && it->second.repeats > 0)
        unreported_.emplace_back(key, it->second.repeats);
    entries_[key] = Entry{now + window_, 0};
    return Occurrence::First;
}

MonotonicTime RepeatWindow::windowEnd(const QString& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? MonotonicTime{} : it->second.end;
}

std::vector<std::pair<QString, int>> RepeatWindow::close(MonotonicTime now) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<QString, int>> closed = std::move(unreported_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    unreported_.clear();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.end > now) {
            ++it;
            continue;
        }
        // Keys that never repeated are dropped without a summary.
        if (it->second.repeats > 0)
            closed.emplace_back(it->first, it->second.repeats);
        it = entries_.erase(it);
    }
    return closed;
}

RepeatedLines::RepeatedLines(Scheduler& scheduler, Write write, Summary summary, Duration window)
    : state_(std::make_shared<State>(scheduler, std::move(write), std::move(summary), window)) {}

bool RepeatedLines::note(const QString& key) {
    const MonotonicTime now = state_->scheduler.monotonicNow();
    const RepeatWindow::Occurrence occurrence = state_->window.note(key, now);
    // Only the first repeat schedules a close, so further repeats add no timers. The weak pointer
    // lets a pending close do nothing once the state is gone.
    if (occurrence == RepeatWindow::Occurrence::FirstRepeat)
        state_->scheduler.postAfter(state_->window.windowEnd(key) - now, [weak = std::weak_ptr<State>(state_)] {
            const auto state = weak.lock();
            if (!state)
                return;
            for (const auto& [key, repeats] : state->window.close(state->scheduler.monotonicNow()))
                state->write(state->summary(key, repeats));
        });
    return occurrence == RepeatWindow::Occurrence::First;
}

} // namespace platform
