#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/contract/SharedBatteryState.h"
#include "core/sync/CommandChannel.h"
#include "core/sync/SyncLinks.h"
#include "platform/cloud/RecordStore.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

namespace devicesync {
class CloudDatabase;
}

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

enum class CloudAccountState { available, noAccount, restricted, unknown, unavailable, disabled };

// What the cloud sync does now, as the user is told: off (this copy cannot sync), failing (the
// account cannot be used, or this Mac's status no longer saves), or active; with the reason for the
// first two.
struct CloudSyncStatus {
    enum class State { active, failing, off };
    State state = State::active;
    QString reason;
    bool operator==(const CloudSyncStatus&) const = default;
};

// The application's one gateway to the user's private cloud database: the container and its zone,
// this Mac's device identity, the account status, this Mac's status record and its save cycle, the
// fleet's change feed and registry, the shared key of the local transports, the push subscription,
// the user's profile and the deletion of the user's data, and the diagnostics.
//
// Main queue only. Every database call runs on the manager's own serial queue
// ("app.brenmoralix.cloud"), which alone touches the store; results come back to the main queue,
// holding the manager weakly. At most one save of this Mac's record and one change fetch run at a time.
// Destroying the manager waits for the database call that runs and drops those still queued.
class CloudKitManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ckDiagnostics READ ckDiagnostics NOTIFY ckDiagnosticsChanged)
    Q_PROPERTY(QString bleDiagnostics READ bleDiagnostics NOTIFY bleDiagnosticsChanged)
    Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY isSyncingChanged)
    Q_PROPERTY(QString diagnosticReport READ diagnosticReport NOTIFY diagnosticReportChanged)

public:
    using WallTime = platform::WallTime;
    using StoreOpener = std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>;

    static const QString kContainerIdentifier;  // "iCloud.app.brenmoralix"
    static const QString kContainerEntitlement; // "com.apple.developer.icloud-container-identifiers"
    static const QString kDiagnosticsKey;       // "ck_diag"
    static const QString kDiagnosticReportKey;  // "ck_diag_report"
    static const QString kStatusLimitLineKey;   // "bx_sync_diag"
    static const QString kChangeTokenKeyPrefix; // "ck_changeToken_"
    static const QString kIdentityService;      // "app.brenmoralix.identity"
    static const QString kIdentityAccount;      // "device_uuid"
    static const QString kSyncKeyService;       // "app.brenmoralix.localsync"
    static const QString kSyncKeyAccount;       // "psk_v1"
    static const QString kSubscriptionID;       // "brenmoralix-changes"

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::Preferences> defaults;
        platform::keychain::Keychain* keychain = nullptr;
        // The running program's entitlements; nothing when its signature cannot be read.
        std::function<std::optional<QVariantMap>()> entitlements;
        // Opens the database (on the manager's queue); empty when none is configured.
        StoreOpener openStore;
        // The host's display name; nothing when it has none.
        std::function<std::optional<QString>()> hostName;
        devicesync::Links links;
        // The nearby transports a remote-control write is offered to besides the record store.
        std::vector<devicesync::CommandChannel*> commandChannels;
    };

    // Says how far a remote-control write got: nothing when the command is in the target's record,
    // or (without a database) was handed to a nearby peer; otherwise why it was not delivered. A
    // command that went nowhere (demo mode, no database and no peer) is never reported as delivered.
    using RemoteControlCompletion = std::function<void(std::optional<QString> notDelivered)>;

    // The arguments of one status save.
    struct StatusValues {
        double percentage = 0;
        bool isCharging = false;
        QString thermalState;
        std::optional<double> health;
        std::optional<double> temperature;
        std::optional<CalibrationPhase> calibrationPhase;
        std::optional<double> calibrationPhaseEndTime;
        std::optional<qint64> cycleCount;
        std::optional<double> chargeLimit;
        std::optional<double> lowBatteryLimit;
        std::optional<WallTime> appliedCommandTimestamp;
        std::optional<WallTime> profileEditedAt;

        bool operator==(const StatusValues&) const = default;
    };

    explicit CloudKitManager(Collaborators collaborators, QObject* parent = nullptr);
    ~CloudKitManager() override;

    // Identity and account.
    const QString& currentDeviceID();
    void refreshAccountStatus();
    void clearCache();
    bool hasDatabase() const { return hasDatabase_; }
    bool isCloudKitEnabled() const { return true; }
    bool isDemoMode() const { return isDemoMode_; }
    void setDemoMode(bool on) { isDemoMode_ = on; }

    // What the views observe.
    const QString& ckDiagnostics() const { return ckDiagnostics_; }
    // The Bluetooth transport's last status line, which that transport writes here.
    const QString& bleDiagnostics() const { return bleDiagnostics_; }
    void setBleDiagnostics(const QString& line) {
        bleDiagnostics_ = line;
        emit bleDiagnosticsChanged();
    }
    bool isSyncing() const { return isSyncing_; }
    const std::optional<WallTime>& lastSyncDate() const { return lastSyncDate_; }
    CloudAccountState cloudAccountState() const { return cloudAccountState_; }
    const CloudSyncStatus& syncStatus() const { return syncStatus_; }
    const QString& diagnosticReport() const { return diagnosticReport_; }
    const std::map<QString, SharedBatteryState>& deviceStateCache() const { return deviceStateCache_; }
    // Whether the database's push reaches this process: set by a fleet fetch that started the
    // listener or found it running, cleared by one that failed.
    bool isReceivingPushes() const { return isReceivingPushes_; }
    // The newest change number the cache of device states holds (0 before a fetch brought one): a
    // push that names no later change brings nothing new.
    std::int64_t fleetChangeNumber() const { return fleetChangeNumber_; }

    // This Mac's status record.
    void syncState(StatusValues values);
    void flushPendingSyncIfNeeded();

    // The fleet.
    void fetchAllDeviceStates(std::function<void(std::vector<SharedBatteryState>)> completion);
    // Writes the group into a registered device's record (no group or an empty one clears it). The
    // completion, on the main queue, says why nothing was saved, or nothing when it was.
    using SaveCompletion = std::function<void(std::optional<QString> notSaved)>;
    void saveFleetGroup(const QString& deviceID, const std::optional<QString>& group, SaveCompletion completion = {});
    // One device's state from its record; nothing when the record is missing or cannot be read.
    void fetchDeviceState(const QString& deviceID, std::function<void(std::optional<SharedBatteryState>)> completion);
    // Remote control: writes `command` (its time is set here) into the target's status record,
    // changing only its keys, with one retry, after offering it to the nearby transports. No target
    // means this Mac. A target must be a well-formed id of a device in the registry (or this Mac).
    void syncRemoteControl(RemoteCommand command, RemoteControlCompletion completion = {});
    // One device's state from its record, or this Mac's; nothing when it cannot be had. Always answers,
    // on the main queue (at once without a database).
    void fetchLatestState(const std::optional<QString>& deviceID,
                          std::function<void(std::optional<SharedBatteryState>)> completion);
    static QStringList mergedRegistryDeviceIDs(const QStringList& existing, const QStringList& adding, int cap);
    static std::optional<double> retryDelay(const platform::cloud::Error& error);

    // The shared key, the push, the profile and the deletion of the user's data.
    void fetchOrCreateLocalSyncKey(std::function<void(std::optional<QByteArray>)> completion);
    void setupPushSubscription();
    // A push: `change` is the newest change number it names, 0 when it names none.
    void handleRemoteNotification(std::int64_t change = 0);
    void saveUserProfile(const QString& appleUserID, const QString& displayName);
    void fetchUserProfile(const QString& appleUserID, std::function<void(std::optional<QString>)> completion);
    // The completion says whether everything promised is gone, and why not when it is not.
    void deleteUserData(const QString& appleUserID, std::function<void(bool deleted, QString error)> completion);

    // Diagnostics.
    // Replaces the one-line status (also kept under "ck_diag").
    void setDiagnostics(const QString& line);
    QString diagnosticStatus() const;
    void runDiagnostics(std::function<void(QString)> completion = {});
    QString apsEnvironmentString() const;

signals:
    void ckDiagnosticsChanged();
    void bleDiagnosticsChanged();
    void isSyncingChanged();
    void lastSyncDateChanged();
    void cloudAccountStateChanged();
    void syncStatusChanged();
    void diagnosticReportChanged();
    void deviceStateCacheChanged();
    // A push from the database: another device changed the user's records, up to the change number
    // `change` (0 when the push does not say).
    void cloudKitPushReceived(qint64 change);

private:
    struct FetchWaiters;

    bool hasContainerEntitlement() const;
    void setSyncing(bool on);
    void setAccountState(CloudAccountState state);
    void setStatusSaveFailure(std::optional<QString> reason);
    void setFleetFetchFailure(std::optional<QString> reason);
    // A call to the database answered, or failed: the account is checked again on the first
    // failure and on the first success while it is not known to be available, so the status
    // follows a server that went away or came back.
    void noteDatabaseOutcome(bool succeeded);
    // Asks the database for the account's status; a check whose answer is the state held already
    // may leave the status line as it is.
    void checkAccount(bool quietWhenUnchanged);
    void publishSyncStatus();
    void createSyncZone();
    void handleZoneCreated(const std::optional<platform::cloud::Error>& error);
    // What the store's listener calls on a push, from a thread of its own: the push goes to the main
    // queue, as long as the manager lives.
    platform::cloud::PushHandler pushHandler();
    // The change token goes, and with it what the cache was known to hold.
    void forgetChangeToken();

    // Runs `work` on the manager's queue with the open store, then `done` on the main queue with its
    // result, if the manager still exists.
    template <class T>
    void onDatabase(std::function<platform::cloud::Result<T>(platform::cloud::RecordStore&)> work,
                    std::function<void(CloudKitManager&, platform::cloud::Result<T>)> done);

    // Status save.
    struct SavedStatus {
        // Why this Mac could not be put in the registry after its save, if it could not.
        std::optional<platform::cloud::Error> registryError;
    };
    void saveStatus(StatusValues values);
    void finishStatusSave(const StatusValues& values, const QString& deviceName,
                          platform::cloud::Result<SavedStatus> result);
    void keepAsPending(const StatusValues& values);
    // While status saves fail, the next try waits out a pause that doubles with each failed try,
    // from a cycle's length up to five minutes; the values handed meanwhile wait as pending, the
    // newest winning. A successful save ends it.
    bool isBackingOff() const;
    void backOffAfterFailedSave();
    // On the queue: lists the device in the registry unless it is listed already.
    static platform::cloud::Result<platform::cloud::Done> updateDeviceRegistry(platform::cloud::RecordStore& store,
                                                                               const QString& deviceID);
    void pruneStaleRecords();

    // Remote control.
    void saveRemoteControl(platform::cloud::Record record, bool checkRegistry, int retriesLeft,
                           std::shared_ptr<RemoteControlCompletion> completion);

    // Fleet fetch.
    void startFleetFetch();
    void finishFleetFetch(platform::cloud::Result<platform::cloud::ZoneChanges> result, bool usedToken,
                          quint64 generation);
    void answerFleet();
    std::optional<QByteArray> storedChangeToken() const;
    QString changeTokenKey() const;

    // Shared key.
    std::optional<QByteArray> keychainSyncKey() const;
    void storeKeychainSyncKey(const QByteArray& key);

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> defaults_;
    platform::keychain::Keychain& keychain_;
    std::function<std::optional<QVariantMap>()> entitlements_;
    std::function<std::optional<QString>()> hostName_;
    devicesync::Links links_;
    std::vector<devicesync::CommandChannel*> commandChannels_;
    // Held alone: letting it go waits for its running call and drops the queued ones.
    std::unique_ptr<devicesync::CloudDatabase> database_;
    bool hasDatabase_ = false;
    platform::Logger log_{QStringLiteral("CloudKitManager")};

    std::optional<QString> currentDeviceID_;
    bool deviceIDIsProvisional_ = false;
    bool isDemoMode_ = false;
    bool didRetryZoneCreate_ = false;
    // The limits line of the last status save, logged and kept again only when a save's differs.
    QString lastLimitLine_;
    // Why this Mac's last status save failed; nothing once one succeeds again.
    std::optional<QString> statusSaveFailure_;
    // Why the last fleet fetch failed; nothing once one succeeds again.
    std::optional<QString> fleetFetchFailure_;
    int failedSaveTries_ = 0;
    std::optional<platform::MonotonicTime> nextSaveTry_;
    platform::WorkItem saveRetry_;
    bool accountCheckRunning_ = false;
    bool isReceivingPushes_ = false;
    bool didRetryZoneFetch_ = false;
    bool didBackoffRetryFetch_ = false;
    std::optional<platform::MonotonicTime> lastFetchFailure_;

    QString ckDiagnostics_;
    QString bleDiagnostics_;
    bool isSyncing_ = false;
    std::optional<WallTime> lastSyncDate_;
    CloudAccountState cloudAccountState_ = CloudAccountState::unknown;
    CloudSyncStatus syncStatus_;
    QString diagnosticReport_;
    std::map<QString, SharedBatteryState> deviceStateCache_;
    std::optional<StatusValues> pendingSyncValues_;

    std::shared_ptr<FetchWaiters> fetchInFlight_;
    quint64 cacheGeneration_ = 0;
    std::int64_t fleetChangeNumber_ = 0;
    bool diagnosticsRunning_ = false;
    std::vector<std::function<void(QString)>> diagnosticsWaiters_;
};
