// This Mac's status record: the one save at a time with its pending values, the registry of the
// user's devices and the prune of stale records that frees the quota.
#include "core/sync/CloudStatusSave.h"

#include "core/model/FleetState.h"
#include "core/sync/DeviceStatusRecord.h"
#include "platform/clock/Jitter.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QTime>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

using platform::cloud::Done;
using platform::cloud::ErrorCode;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
namespace devicesync {

const QString CloudStatusSave::kStatusLimitLineKey = QStringLiteral("bx_sync_diag");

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

struct CloudStatusSave::PruneOutcome {
    bool registryReadable = true;
    int deleted = 0;
    int registryCount = 0;
    QStringList staleIDs;
};

namespace {

// The stored record with a save's values put over it: the keys this Mac does not write (another
// Mac's remote-control keys) stay as they are. Whatever kept the fetch from answering, a new record
// is sent: the server refuses it when one exists, and the next cycle fetches again.
Record statusRecord(const Result<Record>& fetched, const QString& name, const CloudStatusSave::StatusValues& values,
                    const QString& deviceName, platform::WallTime now) {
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
}

// This Mac's state as its save wrote it, for the fleet's cache.
SharedBatteryState ownState(const CloudStatusSave::StatusValues& values, const QString& deviceName,
                            const QString& deviceID, platform::WallTime now) {
    SharedBatteryState mine;
    mine.percentage = values.percentage;
    mine.isCharging = values.isCharging;
    mine.thermalState = values.thermalState;
    mine.health = values.health;
    mine.temperature = values.temperature;
    mine.cycleCount = values.cycleCount;
    mine.calibrationPhase = values.calibrationPhase;
    mine.deviceName = deviceName;
    mine.deviceID = deviceID;
    mine.platform = QStringLiteral("macOS");
    mine.powerSource = QStringLiteral("Cloud");
    mine.timeToFull = -1;
    mine.timeToEmpty = -1;
    mine.lastUpdate = now;
    return mine;
}

// On the queue: when each device's record was saved last, from the record: none when it has none (it
// never saved, or is gone) or it cannot be read. A record saved within the cut-off belongs to a live
// Mac and is never deleted, whatever the registry says.
class LastSaves {
public:
    LastSaves(RecordStore& store, platform::WallTime cutoff) : store_(store), cutoff_(cutoff) {}

    std::optional<platform::WallTime> of(const QString& id) {
        auto it = saved_.find(id);
        if (it == saved_.end()) {
            auto record = store_.fetch(statusID(status::recordName(id)));
            it = saved_.emplace(id, record.ok() ? record.value().dateValue(status::keys::lastUpdate) : std::nullopt)
                     .first;
        }
        return it->second;
    }
    bool isLive(const QString& id) {
        const auto when = of(id);
        return when && *when > cutoff_;
    }

private:
    RecordStore& store_;
    const platform::WallTime cutoff_;
    std::map<QString, std::optional<platform::WallTime>> saved_;
};

// On the queue: the registry trimmed to ten by the devices' last save (those saved longest ago go
// first, those that never saved before all); this Mac and the live ones stay, even when that keeps
// more than ten. Returns the devices it dropped.
QStringList trimRegistry(RecordStore& store, Record& registry, const QStringList& listed, const QString& self,
                         LastSaves& lastSaves) {
    const std::set<QString> registered(listed.begin(), listed.end());
    if (registered.size() <= 10)
        return {};
    QStringList candidates;
    for (const QString& id : listed) {
        if (id != self && !candidates.contains(id) && !lastSaves.isLive(id))
            candidates.append(id);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const QString& a, const QString& b) {
        return lastSaves.of(a).value_or(platform::WallTime::min()) <
               lastSaves.of(b).value_or(platform::WallTime::min());
    });
    const QStringList dropped =
        candidates.mid(0, std::min<qsizetype>(candidates.size(), qsizetype(registered.size()) - 10));
    if (!dropped.isEmpty()) {
        QStringList kept;
        for (const QString& id : listed) {
            if (!dropped.contains(id) && !kept.contains(id))
                kept.append(id);
        }
        registry.setValue(status::kRegistryKey, kept);
        store.save(registry, SavePolicy::AllKeys);
    }
    return dropped;
}

// On the queue: deletes the records of the cached devices the registry does not list and trims the
// registry. Only the ids the cache knows of and not listed are candidates besides the registry's
// own; ages are read from the records themselves, never from the cache, which a fresh process has not
// filled yet.
Result<CloudStatusSave::PruneOutcome> pruneOnQueue(RecordStore& store, const QStringList& cached, const QString& self,
                                                   platform::WallTime cutoff) {
    CloudStatusSave::PruneOutcome outcome;
    auto fetched = store.fetch(statusID(status::kRegistryName));
    if (!fetched.ok() || !fetched.value().stringListValue(status::kRegistryKey)) {
        // Without the registry every device would look stale: nothing is deleted.
        outcome.registryReadable = false;
        return outcome;
    }
    Record registry = fetched.value();
    const QStringList listed = registry.stringListValue(status::kRegistryKey).value();
    const std::set<QString> registered(listed.begin(), listed.end());
    LastSaves lastSaves(store, cutoff);
    std::vector<RecordID> deletions;
    for (const QString& id : cached) {
        if (registered.count(id) || id == self || id == status::deviceIDOf(status::kRegistryName) ||
            lastSaves.isLive(id))
            continue;
        outcome.staleIDs.append(id);
        deletions.push_back(statusID(status::recordName(id)));
    }
    const QStringList dropped = trimRegistry(store, registry, listed, self, lastSaves);
    for (const QString& id : dropped)
        deletions.push_back(statusID(status::recordName(id)));
    outcome.registryCount = int(registered.size()) - int(dropped.size());
    if (deletions.empty())
        return outcome;
    auto removed = store.modify({}, deletions, SavePolicy::IfServerRecordUnchanged);
    if (!removed.ok())
        return removed.error();
    outcome.deleted = int(deletions.size());
    return outcome;
}

} // namespace

CloudStatusSave::CloudStatusSave(CloudContext& context, CloudAccountStatus& account, CloudFleetFetch& fleet)
    : context_(context), account_(account), fleet_(fleet) {}

CloudStatusSave::~CloudStatusSave() = default;

void CloudStatusSave::setSyncing(bool on) {
    isSyncing_ = on;
    emit isSyncingChanged();
}

void CloudStatusSave::syncState(StatusValues values) {
    if (isSyncing_) {
        pendingSyncValues_ = std::move(values);
        return;
    }
    if (!context_.hasDatabase()) {
        context_.setDiagnostics(QStringLiteral("SYNC: SKIP no database"));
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
    context_.setDiagnostics(QStringLiteral("SYNC: calling fetch+save..."));
    setSyncing(true);
    saveStatus(std::move(values));
}

void CloudStatusSave::noteLimits(const StatusValues& values) {
    // The limits change seldom and a status goes out every few seconds while the battery charges:
    // the line is logged when it says something new.
    if (!values.chargeLimit && !values.lowBatteryLimit)
        return;
    QString line = QStringLiteral("syncState writing: appliedChargeLimit=%1 lowBatteryLimit=%2")
                       .arg(limitText(values.chargeLimit), limitText(values.lowBatteryLimit));
    if (line == lastLimitLine_)
        return;
    context_.log().info(line);
    if (context_.defaults())
        context_.defaults()->setStringLater(kStatusLimitLineKey, line);
    lastLimitLine_ = std::move(line);
}

void CloudStatusSave::saveStatus(StatusValues values) {
    const QString name = status::recordName(context_.currentDeviceID());
    const QString deviceName = context_.deviceName();
    noteLimits(values);
    const QString deviceID = context_.currentDeviceID();
    // A Mac leaves the registry only when another trims it, which never drops one that saved within
    // a day: the registry is checked after the first save and then once a minute, as an idle Mac
    // saves, rather than after every save of a charging one, where it would be one statement more
    // for each save.
    const platform::MonotonicTime startedAt = context_.scheduler().monotonicNow();
    const bool checkRegistry = !registeredAt_ || startedAt - *registeredAt_ >= kRegistryRecheck;
    const platform::Scheduler* clock = &context_.scheduler(); // its clocks may be read on any thread
    context_.onDatabase<SavedStatus>(
        *this,
        [deviceID, name, deviceName, clock, values, checkRegistry](RecordStore& store) -> Result<SavedStatus> {
            // The record's moment is when it goes to the database, not when it waited for the queue:
            // the other Macs tell how fresh a state is by it.
            const WallTime now = clock->wallNow();
            const auto edit = [&](const Result<Record>& fetched) {
                return statusRecord(fetched, name, values, deviceName, now);
            };
            auto saved = store.fetchAndSave(statusID(name), edit, SavePolicy::IfServerRecordUnchanged);
            if (!saved.ok())
                return saved.error();
            if (!checkRegistry)
                return SavedStatus{};
            // The registry is checked in the same turn of the queue as the save it follows: on an
            // idle Mac that saves once a minute, a turn of its own would wake both threads again.
            auto registered = updateDeviceRegistry(store, deviceID);
            return SavedStatus{true, registered.ok() ? std::nullopt : std::optional(registered.error())};
        },
        [values, deviceName, startedAt](CloudStatusSave& self, Result<SavedStatus> result) {
            if (result.ok() && result.value().registryChecked && !result.value().registryError)
                self.registeredAt_ = startedAt;
            self.finishStatusSave(values, deviceName, std::move(result));
        });
}

void CloudStatusSave::keepAsPending(const StatusValues& values) {
    // Values that arrived during the failed save are newer: they win.
    if (!pendingSyncValues_)
        pendingSyncValues_ = values;
}

bool CloudStatusSave::isBackingOff() const {
    return nextSaveTry_ && context_.scheduler().monotonicNow() < *nextSaveTry_;
}

void CloudStatusSave::backOffAfterFailedSave() {
    // The pause's ceiling is as long as saves have been failing, from a cycle to five minutes: a
    // server that is back by the first cycle costs nothing more, and one away for a while is tried
    // again within that while of its return. The pause is drawn below the ceiling, so that the Macs
    // that failed together (a server gone away) come back spread.
    constexpr auto kFirstCeiling = std::chrono::seconds(5);
    constexpr auto kLongestCeiling = std::chrono::seconds(300);
    const platform::MonotonicTime now = context_.scheduler().monotonicNow();
    if (!failingSince_)
        failingSince_ = now;
    const platform::Duration ceiling =
        std::clamp<platform::Duration>(now - *failingSince_, kFirstCeiling, kLongestCeiling);
    const platform::Duration pause = platform::fullJitter(ceiling);
    nextSaveTry_ = now + pause;
    saveRetry_.cancel();
    saveRetry_ = context_.scheduler().postAfter(pause, [self = QPointer<CloudStatusSave>(this)] {
        if (self)
            self->flushPendingSyncIfNeeded();
    });
}

void CloudStatusSave::finishStatusSave(const StatusValues& values, const QString& deviceName,
                                       Result<SavedStatus> result) {
    setSyncing(false);
    account_.noteDatabaseOutcome(result.ok());
    if (result.ok())
        saveSucceeded(values, deviceName, result.value());
    else
        saveFailed(values, result.error());
}

void CloudStatusSave::saveSucceeded(const StatusValues& values, const QString& deviceName, const SavedStatus& saved) {
    const WallTime now = context_.scheduler().wallNow();
    lastSyncDate_ = now;
    emit lastSyncDateChanged();
    const QString time =
        QLocale().toString(QDateTime::fromMSecsSinceEpoch(
                               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count())
                               .time(),
                           QLocale::ShortFormat);
    context_.setDiagnostics(QStringLiteral("SYNC: OK %1 @ %2").arg(deviceName, time));
    failingSince_.reset();
    lastFailure_.reset();
    nextSaveTry_.reset();
    saveRetry_.cancel();
    if (account_.statusSaveFailure()) {
        account_.setStatusSaveFailure(std::nullopt);
        context_.log().info(QStringLiteral("Status saves work again: ") + context_.diagnostics());
    }
    fleet_.noteOwnState(ownState(values, deviceName, context_.currentDeviceID(), now));
    // The next successful status save registers again.
    if (const auto& failed = saved.registryError)
        context_.log().error(QStringLiteral("CloudKit registry update failed: %1").arg(failed->description));
    flushPendingSyncIfNeeded();
}

void CloudStatusSave::saveFailed(const StatusValues& values, const platform::cloud::Error& error) {
    context_.setDiagnostics(QStringLiteral("SYNC: FAIL [%1] %2").arg(error.number()).arg(error.description.left(100)));
    // The status line is replaced by the next step within moments; the log keeps when saves began
    // to fail, each change of the reason, and when they work again: one line each, not one a try.
    if (account_.statusSaveFailure() != error.description)
        context_.log().error(QStringLiteral("Status saves fail: %1; tried again after pauses growing to five minutes")
                                 .arg(context_.diagnostics()));
    account_.setStatusSaveFailure(error.description);
    // The values go out again at the next try, unless newer ones come before it.
    keepAsPending(values);
    // The zone is made again each time a save finds it missing (a creation can fail as the save did,
    // when the server was busy), and the save tried after the pause, by then behind the creation.
    // A server that answers is back: the first missing zone of a run of failures starts the pauses
    // again from a cycle.
    if (error.code == ErrorCode::ZoneNotFound) {
        if (lastFailure_ != ErrorCode::ZoneNotFound)
            failingSince_.reset();
        context_.createSyncZone();
    }
    lastFailure_ = error.code;
    backOffAfterFailedSave();
    if (error.code == ErrorCode::QuotaExceeded)
        pruneStaleRecords();
}

void CloudStatusSave::flushPendingSyncIfNeeded() {
    if (!pendingSyncValues_)
        return;
    StatusValues values = std::move(*pendingSyncValues_);
    pendingSyncValues_.reset();
    syncState(std::move(values));
}

// Registry --------------------------------------------------------------------------------------

QStringList CloudStatusSave::mergedRegistryDeviceIDs(const QStringList& existing, const QStringList& adding, int cap) {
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

Result<Done> CloudStatusSave::updateDeviceRegistry(RecordStore& store, const QString& deviceID) {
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

void CloudStatusSave::pruneStaleRecords() {
    if (!context_.hasDatabase())
        return;
    // At start the cache is still empty, so the candidates come from the registry alone.
    const QStringList cached = fleet_.cachedDeviceIDs();
    const QString self = context_.currentDeviceID();
    const WallTime cutoff = context_.scheduler().wallNow() - FleetState::kFleetAgeCutoff;
    context_.onDatabase<PruneOutcome>(
        *this, [cached, self, cutoff](RecordStore& store) { return pruneOnQueue(store, cached, self, cutoff); },
        [](CloudStatusSave& self, Result<PruneOutcome> result) { self.finishPrune(result); });
}

void CloudStatusSave::finishPrune(const Result<PruneOutcome>& result) {
    if (!result.ok()) {
        context_.setDiagnostics(QStringLiteral("PRUNE: FAIL ") + result.error().description.left(80));
        return;
    }
    const PruneOutcome& outcome = result.value();
    if (!outcome.registryReadable) {
        context_.setDiagnostics(QStringLiteral("PRUNE: skipped, the registry cannot be read"));
        return;
    }
    if (outcome.deleted == 0) {
        context_.setDiagnostics(QStringLiteral("PRUNE: nothing to prune (registry=%1)").arg(outcome.registryCount));
        return;
    }
    context_.setDiagnostics(
        QStringLiteral("PRUNE: deleted %1 stale records, registry=%2").arg(outcome.deleted).arg(outcome.registryCount));
    fleet_.dropDevices(outcome.staleIDs);
    flushPendingSyncIfNeeded();
}

} // namespace devicesync
