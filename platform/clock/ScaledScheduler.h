#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>

#include <memory>
#include <optional>

namespace platform {

// A scheduler whose time runs `scale` times as fast as the one it wraps: every "now" moves on that
// much faster from the moment it is made, and every delay, timer and queue's delayed work is that
// much shorter, so that what waits for time waits in proportion. The program tests run the service
// on it, as they run the simulated Mac at a speed, so that its minute-long cadences cost seconds.
// Work itself, and every wait on something other than the clock, runs as it would.
class ScaledScheduler final : public Scheduler {
public:
    ScaledScheduler(Scheduler& inner, double scale);

    // The scale an environment variable asks for: a number above 1, at most 1000; none when unset,
    // and none with a warning on stderr for anything else.
    static std::optional<double> scaleFrom(const QByteArray& variable);

    double scale() const { return scale_; }

    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;
    void post(Task task) override;
    WorkItem postAfter(Duration delay, Task task) override;
    WorkItem repeating(Duration interval, Task task) override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const QString& label) override;
    bool isMainQueue() const override;

    // A span of this scheduler's time in the wrapped one's.
    Duration shortened(Duration span) const;

private:
    Duration lengthened(Duration span) const;

    Scheduler& inner_;
    const double scale_;
    const MonotonicTime startMonotonic_;
};

} // namespace platform
