#pragma once

#include "core/model/ModelCollaborators.h"

class BatteryModel;

// The model as the fleet hook reaches it: its readings, settings and calibration phase as this
// Mac's status, its fleet state, and the intake of remote commands. Made by the model, as its child.
class ModelFleetView final : public FleetLinkModel {
public:
    explicit ModelFleetView(BatteryModel& model);

    SyncedStatus syncedStatus() const override;
    BatteryHealthReading readBatteryHealth() override;
    bool isSimulationModeEnabled() const override;
    std::vector<QMetaObject::Connection> watch(QObject* context, std::function<void()> statusChanged,
                                               std::function<void()> followedSwitched) override;
    devicesync::FleetReports& fleetReports() override;
    void setFleetRefreshing(bool refreshing) override;
    QString completeFleetRefresh(const std::vector<SharedBatteryState>& fetched, const QString& thisDeviceID,
                                 platform::WallTime now) override;
    std::optional<QString> followedDeviceID() const override;
    void adoptFollowedState(const SharedBatteryState& state) override;
    void applyRemoteCommand(const SharedBatteryState& command) override;

private:
    BatteryModel& model_;
};
