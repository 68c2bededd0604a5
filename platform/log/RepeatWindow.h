#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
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

// A line that others can make the log write as often as they like (a refusal): written in full when
// its key opens a window, its repeats counted, and the count written when the window ends, on the
// scheduler's main queue. Thread-safe; a count still due when this goes is not written.
class RepeatedLines {
public:
    using Write = std::function<void(const QString& line)>;
    // The line that tells a count: (key, repeats) -> line.
    using Summary = std::function<QString(const QString& key, int repeats)>;

    RepeatedLines(Scheduler& scheduler, Write write, Summary summary, Duration window = seconds(60));

    // True when the caller is to write the event in full; false when it was counted.
    bool note(const QString& key);

private:
    struct State {
        State(Scheduler& scheduler, Write write, Summary summary, Duration window)
            : scheduler(scheduler), write(std::move(write)), summary(std::move(summary)), window(window) {}
        Scheduler& scheduler;
        Write write;
        Summary summary;
        RepeatWindow window;
    };
    std::shared_ptr<State> state_;
};

} // namespace platform
