#pragma once

#include "core/contract/BatteryDataSource.h"
#include "platform/clock/Scheduler.h"

#include <QPointer>

#include <memory>

class CloudKitManager;

// A battery reader that reads this Mac's own status record from the cloud instead of the battery:
// once when monitoring starts, then every 60 s. Readings reach the receiver on the main queue;
// nothing reaches it while the cloud is off or the record does not exist yet. Main queue only.
class CloudBatteryService final : public BatteryDataSource {
public:
    static constexpr double kRefreshIntervalSeconds = 60.0;

    CloudBatteryService(CloudKitManager& manager, platform::Scheduler& scheduler);
    ~CloudBatteryService() override;

    void startMonitoring(std::function<void(const SharedBatteryState&)> onUpdate) override;
    void update() override;

private:
    QPointer<CloudKitManager> manager_;
    platform::Scheduler& scheduler_;
    // The receiver, shared with reads in flight: a released reader's answers find it gone.
    std::shared_ptr<std::function<void(const SharedBatteryState&)>> callback_;
    platform::WorkItem timer_;
};
