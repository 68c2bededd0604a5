#pragma once

#include "BrenmoralixDaemon/control/SMCManager.h"
#include "platform/clock/Scheduler.h"

#include <functional>
#include <memory>

// The one road to the service's persistent SMC connection: every read and write runs as a job on
// the serial queue "app.brenmoralix.smc". A job is a unit: a multi-key sequence (a limit and then
// the charge inhibit) written in one job can never interleave with another caller's keys.
class SMCQueue {
public:
    using Job = std::function<void(SMCManager&)>;

    // What the persistent connection found at open; all false until it opened.
    struct Firmware {
        bool isTahoeFirmware = false;
        bool isCHLSAvailable = false;
        bool isForceDischargeAvailable = false;
    };

    SMCQueue(platform::Scheduler& scheduler, std::shared_ptr<SMCManager> manager);

    // Runs `job` on the queue later. Jobs that must report back hand their result to the main
    // queue themselves.
    void async(Job job);
    // Runs `job` on the queue and waits for it (start-up, shutdown).
    void sync(const Job& job);
    // Runs `job` on the queue after `delay` (retries).
    platform::WorkItem asyncAfter(platform::Duration delay, Job job);

    // Opens the persistent connection on the queue and waits for it (start-up, on the main queue);
    // on success its firmware becomes known.
    SMCStatus open();
    // Main queue.
    const Firmware& firmware() const { return firmware_; }

    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<SMCManager> manager_;
    Firmware firmware_;
    std::shared_ptr<platform::SerialQueue> queue_;
};
