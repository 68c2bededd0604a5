#pragma once

#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/PowerDrainModels.h"
#include "platform/clock/Scheduler.h"
#include "platform/pmset/PmsetReadings.h"

#include <QString>

#include <memory>

// The service's side of the power-drain telemetry, once per enforcement tick: takes macOS's
// power-assertion listing, hands it with the current reading to the drain
// monitor, keeps the report's JSON for the state record and raises the drain notices.
class DrainTelemetry {
public:
    // What the state record says of the battery when the collection starts.
    struct Reading {
        double batteryWatts = 0;
        double percentage = 0;
        QString powerSource;
    };

    DrainTelemetry(platform::Scheduler& scheduler, platform::pmset::PmsetReadings& pmset, PowerDrainTelemetry& monitor,
                   ServiceNotices& notices);

    // Main queue. The listing is read off the main queue when reading it can take long; the
    // report is made back on the main queue, where `collected` is then called.
    void collect(const Reading& reading, std::function<void()> collected = {});

    // The last report as JSON text; empty when there is none (on mains power).
    const QString& powerDrainJSON() const { return powerDrainJSON_; }

    // Who the notices name: the first holder that is not macOS itself, "Unknown" when there is none.
    static QString topProcess(const std::vector<PowerAssertion>& assertions);
    static QString topSleepPreventer(const std::vector<PowerAssertion>& assertions);

private:
    void report(const Reading& reading, const std::optional<QString>& listing);
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    platform::pmset::PmsetReadings& pmset_;
    PowerDrainTelemetry& monitor_;
    ServiceNotices& notices_;
    QString powerDrainJSON_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
