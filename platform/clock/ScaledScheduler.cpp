/*
 * Two time lines meet at the monotonic instant read in the constructor: readings of the wrapped
 * clock are stretched away from that instant by the scale, and delays handed down are divided by
 * it. Queues made here carry the same scale, so a delay asked of a queue shrinks like one asked of
 * the scheduler. Immediate work and the questions about the current queue pass straight through.
 * The wrapped scheduler is held by reference and has to outlive this one.
 */
#include "platform/clock/ScaledScheduler.h"

#include <cstdio>

namespace platform {

namespace {

// The product is taken in floating point and cut towards zero: at a factor of 1/60 a minute
// becomes about a second, and 10 ns becomes 0.
Duration scaledBy(Duration span, double factor) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(span) * factor);
}

// A queue of the wrapped scheduler whose delayed work waits the shortened time.
class ScaledQueue final : public SerialQueue {
public:
    ScaledQueue(std::shared_ptr<SerialQueue> inner, double scale) : inner_(std::move(inner)), scale_(scale) {}

    QString label() const override { return inner_->label(); }
    void async(Task task) override { inner_->async(std::move(task)); }
    WorkItem asyncAfter(Duration delay, Task task) override {
        return inner_->asyncAfter(scaledBy(delay, 1 / scale_), std::move(task));
    }
    void sync(Task task) override { inner_->sync(std::move(task)); }
    bool isCurrent() const override { return inner_->isCurrent(); }

private:
    const std::shared_ptr<SerialQueue> inner_;
    const double scale_;
};

} // namespace

ScaledScheduler::ScaledScheduler(Scheduler& inner, double scale)
    : inner_(inner), scale_(scale), startMonotonic_(inner.monotonicNow()) {}

std::optional<double> ScaledScheduler::scaleFrom(const QByteArray& variable) {
    if (variable.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double scale = variable.toDouble(&ok);
    // A NaN fails both comparisons and is refused like any other number out of range, as is 1
    // itself.
    if (ok && scale > 1 && scale <= 1000)
        return scale;
    std::fprintf(stderr, "Ignoring the time scale \"%s\": a number above 1, at most 1000, is expected.\n",
                 variable.constData());
    return std::nullopt;
}

Duration ScaledScheduler::shortened(Duration span) const {
    return scaledBy(span, 1 / scale_);
}

Duration ScaledScheduler::lengthened(Duration span) const {
    return scaledBy(span, scale_);
}

WallTime ScaledScheduler::wallNow() const {
    // The wrapped wall clock, with its own steps (a set date), moved on by the time gained since.
    const Duration elapsed = inner_.monotonicNow() - startMonotonic_;
    // Only the gain is added, since the wrapped wall clock has already moved by the real time: at
    // scale 60, 2 s later, 120 - 2 = 118 s go on top.
    return inner_.wallNow() + std::chrono::duration_cast<WallTime::duration>(lengthened(elapsed) - elapsed);
}

MonotonicTime ScaledScheduler::monotonicNow() const {
    return startMonotonic_ + lengthened(inner_.monotonicNow() - startMonotonic_);
}

void ScaledScheduler::post(Task task) {
    inner_.post(std::move(task));
}

WorkItem ScaledScheduler::postAfter(Duration delay, Task task) {
    return inner_.postAfter(shortened(delay), std::move(task));
}

WorkItem ScaledScheduler::repeating(Duration interval, Task task) {
    return inner_.repeating(shortened(interval), std::move(task));
}

std::shared_ptr<SerialQueue> ScaledScheduler::makeSerialQueue(const QString& label) {
    return std::make_shared<ScaledQueue>(inner_.makeSerialQueue(label), scale_);
}

bool ScaledScheduler::isMainQueue() const {
    return inner_.isMainQueue();
}

} // namespace platform
