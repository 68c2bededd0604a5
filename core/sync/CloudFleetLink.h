#pragma once

#include "core/model/ModelCollaborators.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/SyncLinks.h"

#include <QPointer>

class BatteryModel;

// The model's fleet hook on the cloud manager: this Mac's status every 5 s (and once shortly after
// start-up), the fleet's changes on the same cycle and at once on a push, and every arriving record
// handed to the model's fleet state. It reads the model only for the status values; main queue only.
class CloudFleetLink final : public ModelFleetLink, public devicesync::FleetReports {
public:
    static constexpr double kCycleSeconds = 5.0;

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

    platform::Scheduler& scheduler_;
    QPointer<CloudKitManager> manager_;
    QPointer<BatteryModel> model_;
    BatteryHealthReading health_;
    platform::WorkItem timer_;
    QMetaObject::Connection pushConnection_;
};
