#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/SharedBatteryState.h"
#include "core/model/ModelEnums.h"
#include "core/model/SyncLinks.h"
#include "platform/clock/Scheduler.h"

#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

class BatteryModel;

// The battery's health, temperature and cycle count as the model reads them for its samples and
// status records. A Mac without a readable smart battery gives no health: unknown stays unknown.
struct BatteryHealthReading {
    std::optional<double> health; // percent of design capacity
    double temperature = 0;       // degrees Celsius; 0 when none was read
    qint64 cycleCount = 0;
};

// One reading of a followed Mac, as its notices compare two of them. The limits are that Mac's own;
// where its record holds none, this Mac's settings stand in.
struct FollowedReading {
    double percentage = 0;
    ChargingState chargingState = ChargingState::idle;
    std::optional<QString> powerSource;
    CalibrationPhase calibrationPhase = CalibrationPhase::idle;
    std::optional<double> chargeLimit;
    std::optional<double> lowBatteryLimit;
    std::optional<double> hysteresis;
};

// This Mac's profile as the settings push hands it to the user's other devices.
struct ProfileMirror {
    double chargeLimit = 0;
    bool appleRecommendedMode = false;
    double lowBatteryLimit = 0;
    double hysteresis = 0;
    bool notifyOnHeat = false;
    bool stopOnSleep = false;
    bool smartContext = false;
    platform::WallTime profileEditedAt;
    platform::WallTime commandTimestamp; // the moment of the push
};

// This Mac as its other devices see it: what its status record and its local state payload carry.
struct SyncedStatus {
    double percentage = 0;
    // The battery reader's charging flag, which the status record carries.
    bool isCharging = false;
    // Whether the charging state shown is charging, which the local state payload carries.
    bool isChargingShown = false;
    QString thermalState;
    CalibrationPhase calibrationPhase = CalibrationPhase::idle;
    double chargeLimit = 0;
    double lowBatteryLimit = 0;
    platform::WallTime profileEditedAt;
    bool appleRecommendedMode = false;
    bool storageMode = false;
};

// The model as the fleet hook reaches it, and no further: this Mac's status and what changes it,
// the fleet the views show, the followed Mac, and the remote commands that passed the gate. It lives
// as long as the model (a hook holds it weakly). Main queue.
class FleetLinkModel : public QObject {
public:
    virtual SyncedStatus syncedStatus() const = 0;
    virtual BatteryHealthReading readBatteryHealth() = 0;
    virtual bool isSimulationModeEnabled() const = 0;
    // Runs `statusChanged` whenever something the status carries changes (the readings, the thermal
    // state, the calibration phase, the profile) and `followedSwitched` when another Mac is followed,
    // for as long as `context` lives.
    virtual std::vector<QMetaObject::Connection> watch(QObject* context, std::function<void()> statusChanged,
                                                       std::function<void()> followedSwitched) = 0;

    // The fleet the views show, which every arriving record enters.
    virtual devicesync::FleetReports& fleetReports() = 0;
    virtual void setFleetRefreshing(bool refreshing) = 0;
    // The fetched fleet takes the place of what the fleet showed; returns the line that says so.
    virtual QString completeFleetRefresh(const std::vector<SharedBatteryState>& fetched, const QString& thisDeviceID,
                                         platform::WallTime now) = 0;
    virtual std::optional<QString> followedDeviceID() const = 0;
    // The followed Mac's full record.
    virtual void adoptFollowedState(const SharedBatteryState& state) = 0;

    // A remote command that passed the gate, carried out on this Mac's settings.
    virtual void applyRemoteCommand(const SharedBatteryState& command) = 0;
};

// The model's notices, simulation and start-up analytics. The defaults do nothing and read the
// fallback health, so a model without them still runs.
class ModelNotices {
public:
    virtual ~ModelNotices() = default;
    // After a followed Mac's state moved from `before` to `now`: the notices its change calls for.
    virtual void checkNotificationTriggers(BatteryModel& model, const FollowedReading& before,
                                           const FollowedReading& now) {
        Q_UNUSED(model);
        Q_UNUSED(before);
        Q_UNUSED(now);
    }
    // After every write of the simulation switch.
    virtual void handleModeChange(BatteryModel& model) { Q_UNUSED(model); }
    // Sets the shown charging state from the model's switches.
    virtual void applyVisualLogic(BatteryModel& model) { Q_UNUSED(model); }
    // Once at start-up: the local history sample shown until the service's history arrives.
    virtual void recordInitialAnalytics(BatteryModel& model) { Q_UNUSED(model); }
    virtual BatteryHealthReading readBatteryHealth() { return {}; }
};

// The user's other devices: the cloud sync cycle, cloud pushes, the local-network and Bluetooth
// command intake, status publication and the profile mirror.
class ModelFleetLink {
public:
    virtual ~ModelFleetLink() = default;
    // Once at start-up: starts the sync cycle, the push subscription and its observer, and the two
    // local transports with their command intake. Holds the model weakly.
    virtual void start(FleetLinkModel& model) { Q_UNUSED(model); }
    // This Mac's first status record and local state payload, 3 s after start-up.
    virtual void publishInitialStatus(FleetLinkModel& model, const BatteryHealthReading& health) {
        Q_UNUSED(model);
        Q_UNUSED(health);
    }
    // A battery reading changed the charge or the charging flag: tell the local peers shortly.
    virtual void scheduleLocalBroadcast(FleetLinkModel& model) { Q_UNUSED(model); }
    // After every settings push: this Mac's profile to the local network and its own cloud record,
    // unless the cloud side runs in demo mode.
    virtual void mirrorProfile(const ProfileMirror& profile) { Q_UNUSED(profile); }
    // Sends `command` to the device it names (through the record store, offered to the nearby
    // transports). `done` answers once, on the main queue: nothing when delivered, else why not.
    virtual void sendRemoteCommand(RemoteCommand command, std::function<void(std::optional<QString>)> done) {
        Q_UNUSED(command);
        if (done)
            done(QStringLiteral("Not sent: sync is off"));
    }
};

// The monthly calibration reminder of the notification centre.
class CalibrationReminders {
public:
    virtual ~CalibrationReminders() = default;
    // Replaces the pending reminder with one two months after `lastCalibration`.
    virtual void scheduleCalibrationReminder(platform::WallTime lastCalibration) { Q_UNUSED(lastCalibration); }
    virtual void cancelCalibrationReminder() {}
};
