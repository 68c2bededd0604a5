#pragma once

#include "core/contract/SharedBatteryState.h"
#include "core/model/SyncLinks.h"
#include "core/sync/CloudAccountStatus.h"
#include "core/sync/CloudContext.h"
#include "platform/log/RepeatWindow.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace devicesync {

// The fleet: the zone's change feed into the cache of device states, with its change token and its
// retries, the push that announces a change, one device's record, and the fleet group. One fetch
// runs at a time; later calls join it. Main queue only.
class CloudFleetFetch final : public QObject {
    Q_OBJECT

public:
    static const QString kChangeTokenKeyPrefix; // "ck_changeToken_"
    static const QString kSubscriptionID;       // "brenmoralix-changes"

    // `savesPaused` says whether status saves wait out their pause, which the fetches respect.
    CloudFleetFetch(CloudContext& context, CloudAccountStatus& account, FleetReports* reports,
                    std::function<bool()> savesPaused);
    ~CloudFleetFetch() override;

    void fetchAllDeviceStates(std::function<void(std::vector<SharedBatteryState>)> completion);
    // The change token goes, and with it what the cache was known to hold.
    void forgetChangeToken();
    const std::map<QString, SharedBatteryState>& deviceStateCache() const { return deviceStateCache_; }
    // The cache's states, as a fetch answers them.
    std::vector<SharedBatteryState> cachedStates() const;
    // Whether the database's push reaches this process: set by a fleet fetch that started the
    // listener or found it running, cleared by one that failed.
    bool isReceivingPushes() const { return isReceivingPushes_; }
    // The newest change number the cache of device states holds (0 before a fetch brought one): a
    // push that names no later change brings nothing new.
    std::int64_t fleetChangeNumber() const { return fleetChangeNumber_; }

    // This Mac's own state as its last save wrote it.
    void noteOwnState(const SharedBatteryState& state);
    // The ids the cache holds, and the devices that leave it.
    QStringList cachedDeviceIDs() const;
    void dropDevices(const QStringList& deviceIDs);

    // Writes the group into a registered device's record (no group or an empty one clears it). The
    // completion, on the main queue, says why nothing was saved, or nothing when it was.
    using SaveCompletion = std::function<void(std::optional<QString> notSaved)>;
    void saveFleetGroup(const QString& deviceID, const std::optional<QString>& group, SaveCompletion completion = {});
    // One device's state from its record; nothing when the record is missing or cannot be read.
    void fetchDeviceState(const QString& deviceID, std::function<void(std::optional<SharedBatteryState>)> completion);

    void setupPushSubscription();
    // A push from the database. The changes it carried whole that follow on from what the fleet
    // holds enter the fleet as a fetch's would, with no read; when it names a change beyond them
    // (or none), `cloudKitPushReceived` asks for a fetch.
    void handleRemoteNotification(const platform::cloud::Push& push = {});

signals:
    void deviceStateCacheChanged();
    // A push from the database that the fleet's changes must be fetched for: another device changed
    // the user's records, up to the change number `change` (0 when the push does not say), and the
    // push did not carry them all.
    void cloudKitPushReceived(qint64 change);
    // A push carried every change it announced, and they are in the cache, as a fetch's would be.
    void pushChangesTaken();

private:
    struct Waiters;

    void startFleetFetch();
    void finishFleetFetch(platform::cloud::Result<platform::cloud::ZoneChanges> result, bool usedToken);
    void answerFleet();
    // Changes of the zone, fetched or carried by a push, into the cache, the fleet and the token.
    void takeChanges(const platform::cloud::ZoneChanges& changes);
    std::optional<QByteArray> storedChangeToken() const;
    QString changeTokenKey() const;
    // What the store's listener calls on a push, from a thread of its own: the push goes to the main
    // queue, as long as the fetch lives.
    platform::cloud::PushHandler pushHandler();

    CloudContext& context_;
    CloudAccountStatus& account_;
    FleetReports* reports_;
    std::function<bool()> savesPaused_;
    std::map<QString, SharedBatteryState> deviceStateCache_;
    std::shared_ptr<Waiters> fetchInFlight_;
    std::int64_t fleetChangeNumber_ = 0;
    bool isReceivingPushes_ = false;
    bool didRetryZoneFetch_ = false;
    bool didBackoffRetryFetch_ = false;
    std::optional<platform::MonotonicTime> lastFetchFailure_;
    // Anyone who may notify the account's channel can push by the thousand: the first push of a
    // minute is logged, the others counted.
    platform::RepeatedLines pushLines_;
};

} // namespace devicesync
