#pragma once

#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class BatteryModel;
class HealthPageModel;
class NotificationsPageModel;
class OverviewPageModel;
class PowerFlowPageModel;
class ThermalPageModel;

namespace platform {
class Preferences;
class Scheduler;
class SerialQueue;
} // namespace platform

// The stored preference: the notification-style tip was dismissed.
inline constexpr QLatin1StringView kNotificationStyleTipSeenKey{"hasSeenNotificationStyleTip"};

// Keeps the insight pages' view models in step with the application model and hands their actions
// back to it: the schedule's new rule, the history fetch, the notice switches, the style tip's
// preference and the battery's registry read. Main thread only.
class InsightBindings final : public QObject {
    Q_OBJECT
public:
    struct Pages {
        OverviewPageModel* overview = nullptr;
        HealthPageModel* health = nullptr;
        ThermalPageModel* thermal = nullptr;
        PowerFlowPageModel* powerFlow = nullptr;
        NotificationsPageModel* notifications = nullptr;
    };
    // The registry read may wait on the machine: it runs on a queue of its own and its answer comes
    // back to the pages on the main queue.
    using ReadHardware = std::function<std::optional<HardwareBatteryInfo>()>;

    InsightBindings(BatteryModel& model, platform::Preferences& preferences, ReadHardware readHardware, Pages pages,
                    platform::Scheduler& scheduler, QObject* parent = nullptr);
    ~InsightBindings() override;

private:
    void bindOverview(BatteryModel& model, OverviewPageModel& page);
    void bindHealth(BatteryModel& model, HealthPageModel& page);
    void bindThermal(BatteryModel& model, ThermalPageModel& page);
    void bindPowerFlow(BatteryModel& model, PowerFlowPageModel& page);
    void bindNotifications(BatteryModel& model, platform::Preferences& preferences, NotificationsPageModel& page);
    // Reads the battery's facts off the main queue and hands them to `deliver` on it.
    template <class Page> void readHardwareFor(Page& page);

    platform::Scheduler& scheduler_;
    ReadHardware readHardware_;
    std::shared_ptr<platform::SerialQueue> readQueue_;
};
