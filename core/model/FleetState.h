#pragma once

#include "core/contract/SharedBatteryState.h"
#include "core/model/ModelProperties.h"
#include "core/model/SyncLinks.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// The user's other devices as the model shows them: the fleet, the followed device and the times
// of the last updates from each transport. Written by the fleet link; the followed device is kept in
// the application's preferences and followed again at the next launch.
//
// A followed Mac's readings and settings are a view of their own (`followedState`): they never
// become this Mac's live values, settings, history or published record, so two Macs that follow each
// other exchange nothing but their records. Main thread only.
class FleetState final : public QObject, public devicesync::FleetReports {
    Q_OBJECT
    Q_PROPERTY(int fleetCount READ fleetCount NOTIFY fleetStatesChanged)
    Q_PROPERTY(QVariant selectedDeviceID READ selectedDeviceIDValue NOTIFY selectedDeviceIDChanged)

public:
    using WallTime = platform::WallTime;

    static const QString kSelectedDeviceIDKey;
    // A Mac not heard of for this long has left the fleet.
    static constexpr std::chrono::seconds kFleetAgeCutoff{86400};

    explicit FleetState(std::shared_ptr<platform::Preferences> preferences, QObject* parent = nullptr);

    const std::vector<SharedBatteryState>& fleetStates() const { return fleetStates_; }
    int fleetCount() const { return static_cast<int>(fleetStates_.size()); }
    // Announced only when the list differs from the one held.
    void setFleetStates(std::vector<SharedBatteryState> value);

    // The one entry of every device record that arrives, from any transport: it replaces the
    // entry of the same device, or joins the fleet. A record equal to the one held announces nothing.
    void report(const SharedBatteryState& record, devicesync::Source source) override;
    void forget(const QString& deviceID, devicesync::Source source) override;

    // None follows this Mac. Stored on every write; followedDeviceSwitched() only when it changes.
    const std::optional<QString>& selectedDeviceID() const { return selectedDeviceID_; }
    void setSelectedDeviceID(std::optional<QString> value);

    // The followed Mac's last state as fetched; nothing until one was adopted.
    const std::optional<SharedBatteryState>& followedState() const { return followedState_; }

    // A fleet fetch completed with `fetched` (every device record, this Mac's and the registry's
    // included, in no order): keeps the other Macs heard of within the cutoff before `now`, then
    // follows the selected device (wherever it is in `fetched`), or, when it is not there, the Mac
    // heard of last, which becomes the selected one. Nothing is followed when no Mac qualifies.
    // Returns the diagnostic line of the fetch.
    QString completeFleetRefresh(const std::vector<SharedBatteryState>& fetched, const QString& thisDeviceID,
                                 WallTime now);
    // The selected device among `states`, else the one heard of last (the first of equals).
    std::optional<SharedBatteryState> preferredFleetState(const std::vector<SharedBatteryState>& states) const;
    // Follows `deviceID` (none: the preferred Mac of the fleet) and shows its state at once.
    void selectFleetDevice(const std::optional<QString>& deviceID);
    // A state of the followed Mac read on its own (after a push): shown when it is that Mac's.
    void adoptFollowedState(const SharedBatteryState& state);

    // A charge as the views show it: 0 to 100, or nothing (unknown) when it is not a finite number.
    static std::optional<double> shownPercentage(double percentage);
    // "FLEET_DIAG: total=N fleet=M [name(p% platform), ...]" for a fetch of `fetched` that kept `kept`.
    static QString fleetDiagnosticLine(const std::vector<SharedBatteryState>& fetched, std::size_t kept);

signals:
    void fleetStatesChanged();
    void selectedDeviceIDChanged();
    void followedDeviceSwitched();
    void followedStateChanged();

private:
    QVariant selectedDeviceIDValue() const { return model::viewValue(selectedDeviceID_); }

    std::shared_ptr<platform::Preferences> preferences_;
    std::vector<SharedBatteryState> fleetStates_;
    std::optional<QString> selectedDeviceID_;
    std::optional<SharedBatteryState> followedState_;

    void setFollowedState(std::optional<SharedBatteryState> state);
    // Follows a state that may be a partial copy (the fleet's, a nearby peer's): see the definition.
    void followCopy(const SharedBatteryState& copy);

    BRX_OBSERVABLE(bool, isRefreshing, IsRefreshing, false)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastCloudSyncDate, LastCloudSyncDate)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastBonjourUpdate, LastBonjourUpdate)
    BRX_OBSERVABLE_OPTIONAL(WallTime, lastBLEUpdate, LastBLEUpdate)
    BRX_OBSERVABLE(bool, hasRemoteData, HasRemoteData, false)
    BRX_OBSERVABLE_OPTIONAL(QString, lastCommandDeliveryError, LastCommandDeliveryError)
};
