/*
 * Drives a stepped pulse from a coarse timer. Changes to running or to the parent item's
 * visibility pass through follow(), which alone starts and stops the timer; each tick advances
 * step_ and publishes a value through show().
 */
#include "Brenmoralix/frame/PulseSteps.h"

#include <QTimerEvent>

#include <algorithm>
#include <cmath>

PulseSteps::PulseSteps(QObject* parent) : QObject(parent) {}

void PulseSteps::componentComplete() {
    item_ = qobject_cast<QQuickItem*>(parent());
    if (item_)
        connect(item_, &QQuickItem::visibleChanged, this, &PulseSteps::follow);
    // setRunning may already have started the timer while item_ was null; this stops it if the
    // item is hidden.
    follow();
}

void PulseSteps::setRunning(bool running) {
    if (running == running_)
        return;
    running_ = running;
    follow();
    emit runningChanged();
}

void PulseSteps::follow() {
    const bool stepping = running_ && (!item_ || item_->isVisible());
    if (stepping == timer_.isActive())
        return;
    step_ = 0;
    if (stepping) {
        timer_.start(kStepMilliseconds, Qt::CoarseTimer, this);
    } else {
        timer_.stop();
        show(1.0);
    }
}

void PulseSteps::setLow(double low) {
    if (low == low_)
        return;
    low_ = low;
    emit lowChanged();
}

void PulseSteps::setPeriod(int period) {
    if (period == period_)
        return;
    period_ = period;
    emit periodChanged();
}

int PulseSteps::stepCount() const {
    // 1400 ms gives 7 steps; a period of 0 still gives 2, which keeps the modulo and division in
    // timerEvent valid.
    return std::max(2, int(std::lround(double(period_) / kStepMilliseconds)));
}

void PulseSteps::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    const int count = stepCount();
    step_ = (step_ + 1) % count;
    // A triangle over the round: 1 at its start, `low` half way, 1 again at its end.
    const double half = count / 2.0;
    // With 7 steps, steps 3 and 4 both have depth 3 / 3.5, about 0.86, so an odd count comes near
    // low without touching it.
    const double depth = step_ <= half ? step_ / half : (count - step_) / half;
    show(1.0 - (1.0 - low_) * depth);
}

void PulseSteps::show(double value) {
    if (value == value_)
        return;
    value_ = value;
    emit valueChanged();
}
