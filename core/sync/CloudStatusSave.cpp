// This Mac's status record: the one save at a time with its pending values, the registry of the
// user's devices and the prune of stale records that frees the quota.
#include "core/model/FleetState.h"
#include "core/sync/CloudKitManagerWork.h"
#include "core/sync/DeviceStatusRecord.h"

#include <QLocale>
#include <QTime>

#include <algorithm>
#include <set>
#include <utility>

using platform::cloud::Done;
using platform::cloud::ErrorCode;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
namespace status = devicesync::status;

namespace {

RecordID statusID(const QString& name) {
    return RecordID{status::kZoneName, name};
}

// Numbers as the shortest text that reads back exactly, with at least one fractional digit.
QString limitText(const std::optional<double>& value) {
    if (!value)
        return QStringLiteral("nil");
    QString text = QString::number(*value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1String("inf")) &&
        !text.contains(QLatin1String("nan")))
        text += QStringLiteral(".0");
    return text;
}

} // namespace

void CloudKitManager::syncState(StatusValues values) {
    if (isSyncing_) {
        pendingSyncValues_ = std::move(values);
        return;
    }
    if (!hasDatabase_) {
        setDiagnostics(QStringLiteral("SYNC: SKIP no database"));
        return;
    }
    // Saves that keep failing are tried again when the pause is over (the retry is set), with
    // these values unless newer ones come first.
    if (isBackingOff()) {
        pendingSyncValues_ = std::move(values);
        return;
    }
    // This save carries the newest values: what a failed save kept for its retry is older, and
    // saved after these it would put the old charge back.
    pendingSyncValues_.reset();
    setDiagnostics(QStringLiteral("SYNC: calling fetch+save..."));
    setSyncing(true);
    saveStatus(std::move(values));
}

void CloudKitManager::saveStatus(StatusValues values) {
    const QString name = status::recordName(currentDeviceID());
    const QString deviceName = hostName_ ? hostName_().value_or(QStringLiteral("Mac")) : QStringLiteral("Mac");
    const WallTime now = scheduler_.wallNow();
    // The limits change seldom and a status goes out every few seconds while the battery charges:
    // the line is logged when it says something new.
    if (values.chargeLimit || values.lowBatteryLimit) {
        QString line = QStringLiteral("syncState writing: appliedChargeLimit=%1 lowBatteryLimit=%2")
                           .arg(limitText(values.chargeLimit), limitText(values.lowBatteryLimit));
        if (line != lastLimitLine_) {
            log_.info(line);
            if (defaults_)
                defaults_->setStringLater(kStatusLimitLineKey, line);
            lastLimitLine_ = std::move(line);
        }
    }
    const QString deviceID = currentDeviceID();
    onDatabase<SavedStatus>(
        [deviceID, name, deviceName, now, values](RecordStore& store) -> Result<SavedStatus> {
            // The stored record with this save's values put over it: the keys this Mac does not
            // write (another Mac's remote-control keys) stay as they are.
            const auto edit = [&](const Result<Record>& fetched) {
                // Whatever kept the fetch from answering, a new record is sent: the server refuses
                // it when one exists, and the next cycle fetches again.
                Record record = fetched.ok() ? fetched.value() : Record(status::kRecordType, statusID(name));
                namespace k = status::keys;
                record.setValue(k::percentage, values.percentage);
                record.setValue(k::isCharging, values.isCharging);
                record.setValue(k::thermalState, values.thermalState);
                record.setValue(k::deviceName, deviceName);
                record.setValue(k::lastUpdate, now);
                if (values.health)
                    record.setValue(k::health, *values.health);
                if (values.temperature)
                    record.setValue(k::temperature, *values.temperature);
                if (values.calibrationPhase)
                    record.setValue(k::calibrationPhase, rawValue(*values.calibrationPhase));
                if (values.calibrationPhaseEndTime)
                    record.setValue(k::calibrationPhaseEndTime, *values.calibrationPhaseEndTime);
                if (values.cycleCount)
                    record.setValue(k::cycleCount, std::int64_t(*values.cycleCount));
                if (values.chargeLimit)
                    record.setValue(k::appliedChargeLimit, *values.chargeLimit);
                if (values.appliedCommandTimestamp)
                    record.setValue(k::appliedCommandTimestamp, *values.appliedCommandTimestamp);
                if (values.profileEditedAt)
                    record.setValue(k::profileEditedAt, *values.profileEditedAt);
                if (values.lowBatteryLimit)
                    record.setValue(k::remoteLowBatteryLimit, *values.lowBatteryLimit);
                record.setValue(k::platform, QStringLiteral("macOS"));
                return record;
            };
            auto saved = store.fetchAndSave(statusID(name), edit, SavePolicy::IfServerRecordUnchanged);
            if (!saved.ok())
                return saved.error();
            // The registry is checked in the same turn of the queue as the save it follows: on an
            // idle Mac that saves once a minute, a turn of its own would wake both threads again.
            auto registered = updateDeviceRegistry(store, deviceID);
            return SavedStatus{registered.ok() ? std::nullopt : std::optional(registered.error())};
        },
        [values, deviceName](CloudKitManager& self, Result<SavedStatus> result) {
            self.finishStatusSave(values, deviceName, std::move(result));
        });
}

void CloudKitManager::keepAsPending(const StatusValues& values) {
    // Values that arrived during the failed save are newer: they win.
    if (!pendingSyncValues_)
        pendingSyncValues_ = values;
}

bool CloudKitManager::isBackingOff() const {
    return nextSaveTry_ && scheduler_.monotonicNow() < *nextSaveTry_;
}

void CloudKitManager::backOffAfterFailedSave() {
    // A cycle's length after the first failure, so a server that is back by then costs nothing
    // more; doubled at each failure after it, up to five minutes.
    constexpr int kFirstPauseSeconds = 5;
    constexpr int kLongestPauseSeconds = 300;
    const int pause = std::min(kLongestPauseSeconds, kFirstPauseSeconds << std::min(failedSaveTries_, 6));
    ++failedSaveTries_;
    nextSaveTry_ = scheduler_.monotonicNow() + std::chrono::seconds(pause);
    saveRetry_.cancel();
    saveRetry_ = scheduler_.postAfter(std::chrono::seconds(pause), [self = QPointer<CloudKitManager>(this)] {
        if (self)
            self->flushPendingSyncIfNeeded();
    });
}

void CloudKitManager::finishStatusSave(const StatusValues& values, const QString& deviceName,
                                       Result<SavedStatus> result) {
    setSyncing(false);
    noteDatabaseOutcome(result.ok());
    if (result.ok()) {
        const WallTime now = scheduler_.wallNow();
        lastSyncDate_ = now;
        emit lastSyncDateChanged();
        const QString time = QLocale().toString(
            QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count())
                .time(),
            QLocale::ShortFormat);
        setDiagnostics(QStringLiteral("SYNC: OK %1 @ %2").arg(deviceName, time));
        failedSaveTries_ = 0;
        nextSaveTry_.reset();
        saveRetry_.cancel();
        if (statusSaveFailure_) {
            setStatusSaveFailure(std::nullopt);
            log_.info(QStringLiteral("Status saves work again: ") + ckDiagnostics_);
        }
        SharedBatteryState mine;
        mine.percentage = values.percentage;
        mine.isCharging = values.isCharging;
        mine.thermalState = values.thermalState;
        mine.health = values.health;
        mine.temperature = values.temperature;
        mine.cycleCount = values.cycleCount;
        mine.calibrationPhase = values.calibrationPhase;
        mine.deviceName = deviceName;
        mine.deviceID = currentDeviceID();
        mine.platform = QStringLiteral("macOS");
        mine.powerSource = QStringLiteral("Cloud");
        mine.timeToFull = -1;
        mine.timeToEmpty = -1;
        mine.lastUpdate = now;
        deviceStateCache_[currentDeviceID()] = mine;
        emit deviceStateCacheChanged();
        // The next successful status save registers again.
        if (const auto& failed = result.value().registryError)
            log_.error(QStringLiteral("CloudKit registry update failed: %1").arg(failed->description));
        flushPendingSyncIfNeeded();
        return;
    }
    const auto& error = result.error();
    setDiagnostics(QStringLiteral("SYNC: FAIL [%1] %2").arg(error.number()).arg(error.description.left(100)));
    // The status line is replaced by the next step within moments; the log keeps when saves began
    // to fail, each change of the reason, and when they work again: one line each, not one a try.
    if (statusSaveFailure_ != error.description)
        log_.error(QStringLiteral("Status saves fail: %1; tried again after pauses growing to five minutes")
                       .arg(ckDiagnostics_));
    setStatusSaveFailure(error.description);
    // The values go out again at the next try, unless newer ones come before it.
    keepAsPending(values);
    if (error.code == ErrorCode::ZoneNotFound && !didRetryZoneCreate_) {
        // Once a process: the zone is made again and the save tried once it is back.
        didRetryZoneCreate_ = true;
        createSyncZone();
        scheduler_.postAfter(platform::seconds(3.0), [self = QPointer<CloudKitManager>(this)] {
            if (self)
                self->flushPendingSyncIfNeeded();
        });
        return;
    }
    backOffAfterFailedSave();
    if (error.code == ErrorCode::QuotaExceeded)
        pruneStaleRecords();
}

void CloudKitManager::flushPendingSyncIfNeeded() {
    if (!pendingSyncValues_)
        return;
    StatusValues values = std::move(*pendingSyncValues_);
    pendingSyncValues_.reset();
    syncState(std::move(values));
}

// Registry --------------------------------------------------------------------------------------

QStringList CloudKitManager::mergedRegistryDeviceIDs(const QStringList& existing, const QStringList& adding, int cap) {
    QStringList merged = existing;
    for (const QString& id : adding) {
        if (!merged.contains(id))
            merged.append(id);
    }
    const int keep = std::max(cap, 0);
    if (merged.size() > keep)
        merged = merged.mid(merged.size() - keep);
    return merged;
}

Result<Done> CloudKitManager::updateDeviceRegistry(RecordStore& store, const QString& deviceID) {
    auto saveMerged = [&](const std::optional<Record>& fetched) {
        Record registry = fetched ? *fetched : Record(status::kRecordType, statusID(status::kRegistryName));
        const QStringList existing = registry.stringListValue(status::kRegistryKey).value_or(QStringList());
        registry.setValue(status::kRegistryKey, mergedRegistryDeviceIDs(existing, {deviceID}, 20));
        return store.save(registry, SavePolicy::IfServerRecordUnchanged);
    };
    auto fetched = store.fetch(statusID(status::kRegistryName));
    std::optional<Record> current = fetched.ok() ? std::optional<Record>(fetched.value()) : std::nullopt;
    if (current && current->stringListValue(status::kRegistryKey).value_or(QStringList()).contains(deviceID))
        return Done{};
    auto saved = saveMerged(current);
    if (!saved.ok() && saved.error().code == ErrorCode::ServerRecordChanged) {
        // Another Mac registered at the same moment: merge into its list once.
        auto fresh = store.fetch(statusID(status::kRegistryName));
        saved = saveMerged(fresh.ok() ? std::optional<Record>(fresh.value()) : std::nullopt);
    }
    if (!saved.ok())
        return saved.error();
    return Done{};
}

// Prune -----------------------------------------------------------------------------------------

void CloudKitManager::pruneStaleRecords() {
    if (!hasDatabase_)
        return;
    // Only the ids the cache knows of and not listed are candidates besides the registry's own; at
    // start the cache is still empty, so those come from the registry alone. Ages are read from the
    // records themselves, never from the cache, which a fresh process has not filled yet.
    QStringList cached;
    for (const auto& [id, state] : deviceStateCache_)
        cached.append(id);
    const QString self = currentDeviceID();
    const WallTime cutoff = scheduler_.wallNow() - FleetState::kFleetAgeCutoff;
    struct Outcome {
        bool registryReadable = true;
        int deleted = 0;
        int registryCount = 0;
        QStringList staleIDs;
    };
    onDatabase<Outcome>(
        [cached, self, cutoff](RecordStore& store) -> Result<Outcome> {
            Outcome outcome;
            auto fetched = store.fetch(statusID(status::kRegistryName));
            if (!fetched.ok() || !fetched.value().stringListValue(status::kRegistryKey)) {
                // Without the registry every device would look stale: nothing is deleted.
                outcome.registryReadable = false;
                return outcome;
            }
            Record registry = fetched.value();
            const QStringList listed = registry.stringListValue(status::kRegistryKey).value();
            const std::set<QString> registered(listed.begin(), listed.end());
            // When a device's record was saved last, from the record: none when it has none (it never
            // saved, or is gone) or it cannot be read. A record saved within the cut-off belongs to a
            // live Mac and is never deleted, whatever the registry says.
            std::map<QString, std::optional<WallTime>> saved;
            const auto lastSaved = [&](const QString& id) {
                auto it = saved.find(id);
                if (it == saved.end()) {
                    auto record = store.fetch(statusID(status::recordName(id)));
                    it = saved
                             .emplace(id,
                                      record.ok() ? record.value().dateValue(status::keys::lastUpdate) : std::nullopt)
                             .first;
                }
                return it->second;
            };
            const auto isLive = [&](const QString& id) {
                const auto when = lastSaved(id);
                return when && *when > cutoff;
            };
            std::vector<RecordID> deletions;
            for (const QString& id : cached) {
                if (registered.count(id) || id == self || id == status::deviceIDOf(status::kRegistryName) || isLive(id))
                    continue;
                outcome.staleIDs.append(id);
                deletions.push_back(statusID(status::recordName(id)));
            }
            QStringList kept = QStringList(registered.begin(), registered.end());
            if (registered.size() > 10) {
                // The devices saved longest ago go first (those that never saved before all); this Mac
                // and the live ones stay, even when that keeps more than ten.
                QStringList candidates;
                for (const QString& id : listed) {
                    if (id != self && !candidates.contains(id) && !isLive(id))
                        candidates.append(id);
                }
                std::stable_sort(candidates.begin(), candidates.end(), [&](const QString& a, const QString& b) {
                    return lastSaved(a).value_or(WallTime::min()) < lastSaved(b).value_or(WallTime::min());
                });
                const QStringList dropped =
                    candidates.mid(0, std::min<qsizetype>(candidates.size(), qsizetype(registered.size()) - 10));
                kept.clear();
                for (const QString& id : listed) {
                    if (!dropped.contains(id) && !kept.contains(id))
                        kept.append(id);
                }
                for (const QString& id : dropped)
                    deletions.push_back(statusID(status::recordName(id)));
                if (!dropped.isEmpty()) {
                    registry.setValue(status::kRegistryKey, kept);
                    store.save(registry, SavePolicy::AllKeys);
                }
            }
            outcome.registryCount = int(kept.size());
            if (deletions.empty())
                return outcome;
            auto removed = store.modify({}, deletions, SavePolicy::IfServerRecordUnchanged);
            if (!removed.ok())
                return removed.error();
            outcome.deleted = int(deletions.size());
            return outcome;
        },
        [](CloudKitManager& self, Result<Outcome> result) {
            if (!result.ok()) {
                self.setDiagnostics(QStringLiteral("PRUNE: FAIL ") + result.error().description.left(80));
                return;
            }
            const Outcome& outcome = result.value();
            if (!outcome.registryReadable) {
                self.setDiagnostics(QStringLiteral("PRUNE: skipped, the registry cannot be read"));
                return;
            }
            if (outcome.deleted == 0) {
                self.setDiagnostics(QStringLiteral("PRUNE: nothing to prune (registry=%1)").arg(outcome.registryCount));
                return;
            }
            self.setDiagnostics(QStringLiteral("PRUNE: deleted %1 stale records, registry=%2")
                                    .arg(outcome.deleted)
                                    .arg(outcome.registryCount));
            for (const QString& id : outcome.staleIDs)
                self.deviceStateCache_.erase(id);
            emit self.deviceStateCacheChanged();
            self.flushPendingSyncIfNeeded();
        });
}
