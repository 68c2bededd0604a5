#pragma once

#include "core/contract/CalibrationPhase.h"
#include "core/sync/CloudAccountStatus.h"
#include "core/sync/CloudContext.h"
#include "core/sync/CloudFleetFetch.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace devicesync {

// This Mac's status record: the one save at a time with its pending values and its pause after
// failures, the registry of the user's devices, and the prune of stale records that frees the quota.
// Main queue only.
class CloudStatusSave final : public QObject {
    Q_OBJECT

public:
    using WallTime = platform::WallTime;

    static const QString kStatusLimitLineKey; // "bx_sync_diag"
    // How long a save that found this Mac in the registry stands for the saves after it.
    static constexpr std::chrono::seconds kRegistryRecheck{60};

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

    // The fleet's cache receives this Mac's own state after each save and loses the pruned devices.
    CloudStatusSave(CloudContext& context, CloudAccountStatus& account, CloudFleetFetch& fleet);
    ~CloudStatusSave() override;

    void syncState(StatusValues values);
    void flushPendingSyncIfNeeded();
    bool isSyncing() const { return isSyncing_; }
    const std::optional<WallTime>& lastSyncDate() const { return lastSyncDate_; }
    // While status saves fail, the next try waits out a pause that doubles with each failed try,
    // from a cycle's length up to five minutes; the values handed meanwhile wait as pending, the
    // newest winning. A successful save ends it.
    bool isBackingOff() const;
    // Deletes the records of devices no longer registered and trims the registry.
    void pruneStaleRecords();

    static QStringList mergedRegistryDeviceIDs(const QStringList& existing, const QStringList& adding, int cap);

    // What a prune found and did.
    struct PruneOutcome;

signals:
    void isSyncingChanged();
    void lastSyncDateChanged();

private:
    struct SavedStatus {
        // Whether the registry was checked after the save, and why this Mac could not be put in it,
        // if it could not.
        bool registryChecked = false;
        std::optional<platform::cloud::Error> registryError;
    };
    void setSyncing(bool on);
    void saveStatus(StatusValues values);
    // The limits line of a save, logged and kept again only when it differs from the last one.
    void noteLimits(const StatusValues& values);
    void finishStatusSave(const StatusValues& values, const QString& deviceName,
                          platform::cloud::Result<SavedStatus> result);
    void saveSucceeded(const StatusValues& values, const QString& deviceName, const SavedStatus& saved);
    void saveFailed(const StatusValues& values, const platform::cloud::Error& error);
    void keepAsPending(const StatusValues& values);
    void backOffAfterFailedSave();
    void finishPrune(const platform::cloud::Result<PruneOutcome>& result);
    // On the queue: lists the device in the registry unless it is listed already.
    static platform::cloud::Result<platform::cloud::Done> updateDeviceRegistry(platform::cloud::RecordStore& store,
                                                                               const QString& deviceID);

    CloudContext& context_;
    CloudAccountStatus& account_;
    CloudFleetFetch& fleet_;
    bool isSyncing_ = false;
    std::optional<WallTime> lastSyncDate_;
    std::optional<StatusValues> pendingSyncValues_;
    // The limits line of the last status save.
    QString lastLimitLine_;
    // When a save last found (or put) this Mac in the registry.
    std::optional<platform::MonotonicTime> registeredAt_;
    // Since when saves have failed without one that worked.
    std::optional<platform::MonotonicTime> failingSince_;
    // Why the last save failed, since the last one that worked.
    std::optional<platform::cloud::ErrorCode> lastFailure_;
    std::optional<platform::MonotonicTime> nextSaveTry_;
    platform::WorkItem saveRetry_;
};

} // namespace devicesync
