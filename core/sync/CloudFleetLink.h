#pragma once

#include "core/model/ModelCollaborators.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/SyncLinks.h"
#include "platform/log/Logger.h"

#include <QPointer>

class BatteryModel;

// The model's fleet hook on the cloud manager: this Mac's status on a 5 s cycle (and once shortly
// after start-up), the fleet's changes at once on a push, and every arriving record handed to the
// model's fleet state. An idle Mac costs the cycle's timer alone: a status that has not changed
// since its last confirmed save is saved again only once a minute (so other devices still see it
// alive), and while the database's push arrives the fleet is polled once a minute as a safety net
// rather than every cycle. It also makes sure this Mac holds the account's shared key, which
// the local transports need before any peer shows up. It reads the model only for the status values;
// main queue only.
class CloudFleetLink final : public ModelFleetLink, public devicesync::FleetReports {
public:
    static constexpr double kCycleSeconds = 5.0;
    static constexpr double kQuietSeconds = 60.0;

    explicit CloudFleetLink(platform::Scheduler& scheduler);
    ~CloudFleetLink() override;

    // The manager, made with this link as its fleet reports.
    void attach(CloudKitManager& manager);

    void start(BatteryModel& model) override;
    void publishInitialStatus(BatteryModel& model, const BatteryHealthReading& health) override;

    void report(const SharedBatteryState& record, devicesync::Source source) override;
    void forget(const QString& deviceID, devicesync::Source source) override;

    // The status values the model's state gives. Health that is not known stays absent.
    static CloudKitManager::StatusValues statusOf(const BatteryModel& model, const BatteryHealthReading& health);

private:
    void cycle();
    void fetchFleet(bool afterPush);
    void fetchSharedKey();

    platform::Scheduler& scheduler_;
    QPointer<CloudKitManager> manager_;
    QPointer<BatteryModel> model_;
    BatteryHealthReading health_;
    platform::WorkItem timer_;
    QMetaObject::Connection pushConnection_;
    // One fleet fetch of this link at a time; a push during it asks for one more after it, as the
    // running fetch may have read the zone before the pushed change.
    bool fetchRunning_ = false;
    bool pushWaiting_ = false;
    std::optional<CloudKitManager::StatusValues> handed_;
    platform::WallTime handedAt_;
    std::optional<platform::MonotonicTime> lastFleetPoll_;
    bool hasSharedKey_ = false;
    bool sharedKeyFetchRunning_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Logger log_{QStringLiteral("FleetSync")};
};
