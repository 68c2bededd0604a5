#pragma once

#include "core/contract/SharedBatteryState.h"
#include "core/model/ModelProperties.h"
#include "core/sync/SyncLinks.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

// The user's other devices as the model shows them: the fleet, the followed device and the times
// of the last updates from each transport. Written by the fleet link; the followed device is kept in
// the application's preferences (not read back: each launch follows this Mac). Main thread only.
class FleetState final : public QObject, public devicesync::FleetReports {
    Q_OBJECT
    Q_PROPERTY(int fleetCount READ fleetCount NOTIFY fleetStatesChanged)
    Q_PROPERTY(QVariant selectedDeviceID READ selectedDeviceIDValue NOTIFY selectedDeviceIDChanged)

public:
    using WallTime = platform::WallTime;

    static const QString kSelectedDeviceIDKey;

    explicit FleetState(std::shared_ptr<platform::Preferences> preferences, QObject* parent = nullptr);

    const std::vector<SharedBatteryState>& fleetStates() const { return fleetStates_; }
    int fleetCount() const { return static_cast<int>(fleetStates_.size()); }
    void setFleetStates(std::vector<SharedBatteryState> value);

    // The one entry of every device record that arrives, from any transport: it replaces the
    // entry of the same device, or joins the fleet.
    void report(const SharedBatteryState& record, devicesync::Source source) override;
    void forget(const QString& deviceID, devicesync::Source source) override;

    // None follows this Mac. Stored on every write; followedDeviceSwitched() only when it changes.
    const std::optional<QString>& selectedDeviceID() const { return selectedDeviceID_; }
    void setSelectedDeviceID(std::optional<QString> value);

signals:
    void fleetStatesChanged();
    void selectedDeviceIDChanged();
    void followedDeviceSwitched();

private:
    QVariant selectedDeviceIDValue() const { return model::viewValue(selectedDeviceID_); }

    std::shared_ptr<platform::Preferences> preferences_;
    std::vector<SharedBatteryState> fleetStates_;
    std::optional<QString> selectedDeviceID_;

    BRX_OBSERVABLE(bool, isRefreshing, IsRefreshing, false)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastCloudSyncDate, LastCloudSyncDate)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastBonjourUpdate, LastBonjourUpdate)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastBLEUpdate, LastBLEUpdate)
    BRX_OBSERVABLE(bool, hasRemoteData, HasRemoteData, false)
    BRX_OBSERVABLE_OPTIONAL(QString, lastCommandDeliveryError, LastCommandDeliveryError)
};
