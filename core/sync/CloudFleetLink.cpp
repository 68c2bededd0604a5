#include "core/sync/CloudFleetLink.h"

#include "core/model/BatteryLiveState.h"
#include "core/model/BatteryModel.h"
#include "core/model/FleetState.h"
#include "core/model/ModelSettings.h"
#include "core/model/ServiceState.h"

CloudFleetLink::CloudFleetLink(platform::Scheduler& scheduler) : scheduler_(scheduler) {}

CloudFleetLink::~CloudFleetLink() {
    timer_.cancel();
    QObject::disconnect(pushConnection_);
}

void CloudFleetLink::attach(CloudKitManager& manager) {
    manager_ = &manager;
}

void CloudFleetLink::start(BatteryModel& model) {
    model_ = &model;
    if (!manager_)
        return;
    manager_->setupPushSubscription();
    // A push says another device changed its record: fetch now rather than at the next cycle.
    pushConnection_ = QObject::connect(manager_, &CloudKitManager::cloudKitPushReceived, manager_, [this] {
        if (manager_)
            manager_->fetchAllDeviceStates([](std::vector<SharedBatteryState>) {});
    });
    timer_.cancel();
    timer_ = scheduler_.repeating(platform::seconds(kCycleSeconds), [this] { cycle(); });
}

void CloudFleetLink::publishInitialStatus(BatteryModel& model, const BatteryHealthReading& health) {
    health_ = health;
    if (manager_)
        manager_->syncState(statusOf(model, health));
}

void CloudFleetLink::cycle() {
    if (!manager_ || !model_)
        return;
    manager_->syncState(statusOf(*model_, health_));
    manager_->fetchAllDeviceStates([](std::vector<SharedBatteryState>) {});
}

void CloudFleetLink::report(const SharedBatteryState& record, devicesync::Source source) {
    // The fleet shows the other devices: neither this Mac nor the registry's own entry.
    const QString id = record.id();
    if (!model_ || !manager_ || id == manager_->currentDeviceID() || id == QLatin1String("REGISTRY"))
        return;
    model_->fleet()->report(record, source);
}

void CloudFleetLink::forget(const QString& deviceID, devicesync::Source source) {
    if (model_)
        model_->fleet()->forget(deviceID, source);
}

CloudKitManager::StatusValues CloudFleetLink::statusOf(const BatteryModel& model, const BatteryHealthReading& health) {
    CloudKitManager::StatusValues values;
    const BatteryLiveState& live = *model.live();
    values.percentage = live.percentage();
    values.isCharging = live.isCharging();
    values.thermalState = live.thermalStateName();
    values.health = health.health;
    if (health.temperature != 0)
        values.temperature = health.temperature;
    if (health.cycleCount > 0)
        values.cycleCount = health.cycleCount;
    values.calibrationPhase = model.service()->calibrationPhase();
    values.chargeLimit = model.settings()->customChargeLimit();
    values.lowBatteryLimit = model.settings()->lowBatteryLimit();
    values.profileEditedAt = model.settings()->profileEditedAt();
    return values;
}
