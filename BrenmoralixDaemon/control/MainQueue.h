#pragma once

#include "platform/clock/Scheduler.h"

#include <QtGlobal>

// Every component of the service keeps its state on the main queue and checks so on entry: work
// that arrives on another queue (a connection, the SMC queue, a timer of its own) must hop to the
// main queue first, or it would race on that state unseen.
#define BRX_ASSERT_MAIN_QUEUE(scheduler)                                                                               \
    Q_ASSERT_X((scheduler).isMainQueue(), Q_FUNC_INFO, "a service component was called off the main queue")

#include <memory>

// Work a component queues elsewhere (on the SMC queue, after a delay) holds its service weakly
// through this token: once the service is gone, the work reports nothing back.
using ServiceLifetime = std::weak_ptr<const void>;

// A weak handle on a part of a component for such work: it yields the part only while the service
// lives (and keeps the service alive while the work holds it).
template <class Part> class WeakPart {
public:
    WeakPart(ServiceLifetime lifetime, Part* part) : lifetime_(std::move(lifetime)), part_(part) {}
    std::shared_ptr<Part> lock() const {
        const auto alive = lifetime_.lock();
        return alive ? std::shared_ptr<Part>(alive, part_) : nullptr;
    }

private:
    ServiceLifetime lifetime_;
    Part* part_;
};
