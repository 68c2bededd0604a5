#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// Counts repeats of an event per key within a window, so that a flood of the same event (a client
// refused a thousand times) writes one line when it starts and one count when its window closes,
// and cannot push the log's history out. Thread-safe.
class RepeatWindow {
public:
    explicit RepeatWindow(Duration window) : window_(window) {}

    enum class Occurrence {
        First,       // opens a window: write it in full
        FirstRepeat, // the first repeat within the window: count it, and arrange for close() at windowEnd()
        Repeat,      // count it
    };
    Occurrence note(const QString& key, MonotonicTime now);
    // The end of the window of `key` (after note()).
    MonotonicTime windowEnd(const QString& key) const;
    // Closes the windows that ended by `now`: the keys that had repeats, with their counts.
    std::vector<std::pair<QString, int>> close(MonotonicTime now);

private:
    struct Entry {
        MonotonicTime end;
        int repeats = 0;
    };
    const Duration window_;
    mutable std::mutex mutex_;
    std::map<QString, Entry> entries_;
    std::vector<std::pair<QString, int>> unreported_;
};

} // namespace platform
