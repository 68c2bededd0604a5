#pragma once

#include "BrenmoralixDaemon/smc/SMCManager.h"
#include "platform/clock/Scheduler.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
        // Nothing of the battery's charge can be controlled: it is only read, and nothing is written.
        bool readsOnly = false;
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

    // Keys and the bytes each is to hold; a value shorter than its key is padded with zeros, as a
    // write pads it.
    using KeyValues = std::vector<std::pair<QString, SMCManager::KeyValue>>;
    // True when no job is queued or running and the connection's last access of every key given
    // found or left it at its value (SMCManager::seenValues). Any thread.
    bool holds(const KeyValues& values) const;

    const std::shared_ptr<platform::SerialQueue>& queue() const { return queue_; }

private:
    // What the jobs leave behind for holds(): shared with the jobs in flight.
    struct Seen {
        mutable std::mutex mutex;
        int pending = 0; // jobs queued and not yet finished
        std::vector<SMCManager::SeenValue> values;
    };
    // Runs `job` and then updates what was seen; on the queue.
    static void runJob(SMCManager& manager, Seen& seen, const Job& job);

    std::shared_ptr<SMCManager> manager_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    Firmware firmware_;
    std::shared_ptr<platform::SerialQueue> queue_;
};
