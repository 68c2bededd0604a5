#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/model/ModelCollaborators.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/power/PowerLayers.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// Where the model's notices and its first history sample go: the application's notification
// service (posted at once, each a separate notice) and its own history store.
struct ModelNoticeOutlets {
    std::function<void(const QString& title, const QString& body, const QString& identifier)> post;
    std::function<void(const KXHistorySnapshot& sample)> recordSample;
};

// The model's own notices about a followed Mac (calibration steps, power source, limit reached and
// resumed, low battery and its approach, each latched once per crossing), the shown charging state,
// the simulation that moves the shown charge by a point a minute, and the first history sample
// with the battery's health. Main thread only.
class ModelNoticeEngine final : public ModelNotices {
public:
    static constexpr platform::Duration kSimulationInterval = platform::seconds(60);

    ModelNoticeEngine(platform::Scheduler& scheduler, std::shared_ptr<platform::power::BatteryRegistry> registry,
                      ModelNoticeOutlets outlets);
    ~ModelNoticeEngine() override;

    void checkNotificationTriggers(BatteryModel& model, const FollowedReading& before,
                                   const FollowedReading& now) override;
    void handleModeChange(BatteryModel& model) override;
    void applyVisualLogic(BatteryModel& model) override;
    void recordInitialAnalytics(BatteryModel& model) override;
    BatteryHealthReading readBatteryHealth() override;

    // Health, temperature and cycle count from the smart battery's registry properties; the health
    // stays unknown without a design and a full-charge capacity.
    static BatteryHealthReading healthFromRegistry(const QVariantMap& properties);

private:
    void startSimulation(BatteryModel& model);
    void updateBatteryLevel(BatteryModel& model);
    void post(const QString& title, const QString& body, const QString& identifier);

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::power::BatteryRegistry> registry_;
    ModelNoticeOutlets outlets_;
    platform::Logger logger_{QStringLiteral("BatteryModel")};
    platform::WorkItem simulationTimer_;

    bool hasNotifiedLimitReached_ = false;
    std::optional<double> lastNotifiedPercentage_;
    bool hasNotifiedLowBatteryApproaching_ = false;
};
