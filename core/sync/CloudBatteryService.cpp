/*
 * Polls this Mac's own record through the manager's fleet and passes each state found to the
 * current receiver.
 */
#include "core/sync/CloudBatteryService.h"

#include "core/sync/CloudKitManager.h"

CloudBatteryService::CloudBatteryService(CloudKitManager& manager, platform::Scheduler& scheduler)
    : manager_(&manager), scheduler_(scheduler) {}

CloudBatteryService::~CloudBatteryService() {
    // The timer's work holds this object bare, so it must not outlive it.
    timer_.cancel();
}

void CloudBatteryService::startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) {
    // A new receiver replaces the old one; reads still in flight for the old one deliver nothing.
    callback_ = std::make_shared<std::function<void(const SharedBatteryState&)>>(std::move(onUpdate));
    // Needs callback_ set first, since update() returns at once without a receiver.
    update();
    timer_.cancel();
    timer_ = scheduler_.repeating(platform::seconds(kRefreshIntervalSeconds), [this] { update(); });
}

void CloudBatteryService::update() {
    if (!manager_ || !manager_->hasDatabase() || !callback_)
        return;
    // Held weakly, so a read in flight does not keep a replaced receiver alive; its answer then
    // finds nothing to call.
    std::weak_ptr<std::function<void(const SharedBatteryState&)>> receiver = callback_;
    manager_->fleet().fetchDeviceState(manager_->currentDeviceID(),
                                       [receiver](std::optional<SharedBatteryState> state) {
                                           const auto callback = receiver.lock();
                                           if (state && callback && *callback)
                                               (*callback)(*state);
                                       });
}
