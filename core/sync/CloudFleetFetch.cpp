// The fleet: the zone's change feed into the cache of device states, its retries, and the fleet group.
#include "core/sync/CloudKitManagerWork.h"
#include "core/sync/DeviceStatusRecord.h"

using platform::cloud::Done;
using platform::cloud::Error;
using platform::cloud::ErrorCode;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
using platform::cloud::Zone;
using platform::cloud::ZoneChanges;
namespace status = devicesync::status;

// The calls waiting for the one fetch in flight; all get its answer.
struct CloudKitManager::FetchWaiters {
    std::vector<std::function<void(std::vector<SharedBatteryState>)>> completions;
};

namespace {

struct FleetFetch {
    std::optional<std::vector<Zone>> zones;
    std::optional<Error> zonesError;
    std::optional<ZoneChanges> changes;
    std::optional<Error> changesError;
    bool listening = false;
};

// The zone's owner as the diagnostics show it: the current user is named by the platform's word for
// it, so the line never carries the account's own name.
QString zonesLine(const FleetFetch& fetch) {
    QStringList zones;
    for (const Zone& zone : fetch.zones.value_or(std::vector<Zone>{}))
        zones.append(zone.name + QStringLiteral(":__defaultOwner__"));
    QString line =
        QStringLiteral("ZONES: [%1]").arg(fetch.zones ? zones.join(QStringLiteral(", ")) : QStringLiteral("none"));
    if (fetch.zonesError)
        line += QStringLiteral(" err=") + fetch.zonesError->description;
    return line;
}

} // namespace

std::optional<double> CloudKitManager::retryDelay(const Error& error) {
    switch (error.code) {
    case ErrorCode::NetworkUnavailable:
    case ErrorCode::NetworkFailure:
    case ErrorCode::ServiceUnavailable:
    case ErrorCode::RequestRateLimited:
    case ErrorCode::ZoneBusy:
        return error.retryAfterSeconds.value_or(3.0);
    default:
        return std::nullopt;
    }
}

std::optional<QByteArray> CloudKitManager::storedChangeToken() const {
    if (!defaults_)
        return std::nullopt;
    const auto token = defaults_->bytesValue(changeTokenKey());
    if (!token || token->isEmpty())
        return std::nullopt;
    return token;
}

void CloudKitManager::fetchAllDeviceStates(std::function<void(std::vector<SharedBatteryState>)> completion) {
    if (!hasDatabase_) {
        scheduler_.post([completion = std::move(completion)] { completion({}); });
        return;
    }
    // While saves wait out their pause the database is not asked for the fleet either: the cache
    // answers.
    if (isBackingOff() && !fetchInFlight_) {
        fetchInFlight_ = std::make_shared<FetchWaiters>();
        fetchInFlight_->completions.push_back(std::move(completion));
        scheduler_.post([self = QPointer<CloudKitManager>(this)] {
            if (self)
                self->answerFleet();
        });
        return;
    }
    // One fetch at a time: a later call joins the running one and gets its answer.
    if (fetchInFlight_) {
        fetchInFlight_->completions.push_back(std::move(completion));
        return;
    }
    if (lastFetchFailure_ && scheduler_.monotonicNow() - *lastFetchFailure_ >= std::chrono::seconds(60)) {
        didRetryZoneFetch_ = false;
        didBackoffRetryFetch_ = false;
        lastFetchFailure_.reset();
    }
    fetchInFlight_ = std::make_shared<FetchWaiters>();
    fetchInFlight_->completions.push_back(std::move(completion));
    startFleetFetch();
}

void CloudKitManager::startFleetFetch() {
    const std::optional<QByteArray> token = storedChangeToken();
    const quint64 generation = cacheGeneration_;
    devicesync::CloudDatabase* database = database_.get(); // outlives every call of its queue
    auto onPush = pushHandler();
    onDatabase<FleetFetch>(
        [token, database, onPush](RecordStore& store) -> Result<FleetFetch> {
            FleetFetch fetch;
            if (auto changes = store.fetchChanges(status::kZoneName, token.value_or(QByteArray())); changes.ok())
                fetch.changes = changes.value();
            else
                fetch.changesError = changes.error();
            // The zones are for the status line of a fetch that failed: one that succeeds replaces
            // that line with what it brought, and a push's fetch then costs the server one statement.
            if (!fetch.changes) {
                if (auto zones = store.allZones(); zones.ok())
                    fetch.zones = zones.value();
                else
                    fetch.zonesError = zones.error();
            }
            // A listener that could not start before (the server was away) starts once it answers;
            // it pushes only while the account holds a subscription.
            if (fetch.changes)
                fetch.listening = database->ensureListening(onPush).ok();
            return fetch;
        },
        [usedToken = token.has_value(), generation](CloudKitManager& self, Result<FleetFetch> result) {
            FleetFetch fetch = result.ok() ? result.value() : FleetFetch{};
            if (!result.ok())
                fetch.zonesError = fetch.changesError = result.error();
            self.isReceivingPushes_ = fetch.listening;
            if (!fetch.changes)
                self.setDiagnostics(zonesLine(fetch));
            self.finishFleetFetch(fetch.changes ? Result<ZoneChanges>(*fetch.changes)
                                                : Result<ZoneChanges>(*fetch.changesError),
                                  usedToken, generation);
        });
}

void CloudKitManager::finishFleetFetch(Result<ZoneChanges> result, bool usedToken, quint64 generation) {
    if (generation != cacheGeneration_) {
        // The cache was reset while this fetch ran: its answer belongs to the forgotten token.
        startFleetFetch();
        return;
    }
    noteDatabaseOutcome(result.ok());
    if (result.ok()) {
        setFleetFetchFailure(std::nullopt);
        didRetryZoneFetch_ = false;
        didBackoffRetryFetch_ = false;
        const ZoneChanges& changes = result.value();
        for (const QString& name : changes.deleted) {
            const QString id = status::deviceIDOf(name);
            deviceStateCache_.erase(id);
            if (links_.fleet)
                links_.fleet->forget(id, devicesync::Source::Cloud);
        }
        for (const Record& record : changes.changed) {
            const SharedBatteryState state = status::stateFromRecord(record);
            deviceStateCache_[state.deviceID.value_or(QString())] = state;
            if (links_.fleet)
                links_.fleet->report(state, devicesync::Source::Cloud);
        }
        setDiagnostics(QStringLiteral("FETCH: +%1 -%2, cache=%3 devices")
                           .arg(changes.changed.size())
                           .arg(changes.deleted.size())
                           .arg(deviceStateCache_.size()));
        // Only one fetch runs at a time, so this token is never older than the stored one. It moves
        // with every change of the zone, this Mac's own saves included: kept with the preferences'
        // next write. After a crash an older token only brings some changes again.
        if (defaults_ && !changes.token.isEmpty())
            defaults_->setBytesLater(changeTokenKey(), changes.token);
        fleetChangeNumber_ = std::max(fleetChangeNumber_, changes.newestChange);
        emit deviceStateCacheChanged();
        answerFleet();
        return;
    }
    const Error& error = result.error();
    setDiagnostics(QStringLiteral("CKERROR: code=%1 domain=%2 %3")
                       .arg(error.number())
                       .arg(QStringLiteral("app.brenmoralix.cloud").left(30), error.description.left(80)));
    // One line when fetches begin to fail or fail for another reason, not one a try.
    if (fleetFetchFailure_ != error.description)
        log_.error(QStringLiteral("CloudKit fetchAll error: %1").arg(error.description));
    setFleetFetchFailure(error.description);
    QPointer<CloudKitManager> self(this);
    if (error.code == ErrorCode::ZoneNotFound && !didRetryZoneFetch_) {
        lastFetchFailure_ = scheduler_.monotonicNow();
        didRetryZoneFetch_ = true;
        forgetChangeToken();
        deviceStateCache_.clear();
        emit deviceStateCacheChanged();
        createSyncZone();
        scheduler_.postAfter(platform::seconds(3.0), [self] {
            if (self)
                self->startFleetFetch();
        });
        return;
    }
    if (const auto delay = retryDelay(error); delay && !didBackoffRetryFetch_) {
        lastFetchFailure_ = scheduler_.monotonicNow();
        didBackoffRetryFetch_ = true;
        scheduler_.postAfter(platform::seconds(*delay), [self] {
            if (self)
                self->startFleetFetch();
        });
        return;
    }
    if (usedToken) {
        forgetChangeToken();
        deviceStateCache_.clear();
        emit deviceStateCacheChanged();
        startFleetFetch();
        return;
    }
    answerFleet();
}

void CloudKitManager::answerFleet() {
    std::shared_ptr<FetchWaiters> waiters = std::move(fetchInFlight_);
    fetchInFlight_.reset();
    std::vector<SharedBatteryState> states;
    states.reserve(deviceStateCache_.size());
    for (const auto& [id, state] : deviceStateCache_)
        states.push_back(state);
    if (!waiters)
        return;
    for (auto& completion : waiters->completions)
        completion(states);
}

void CloudKitManager::saveFleetGroup(const QString& deviceID, const std::optional<QString>& group,
                                     SaveCompletion completion) {
    const auto answer = [completion](std::optional<QString> notSaved) {
        if (completion)
            completion(std::move(notSaved));
    };
    if (!hasDatabase_) {
        answer(QStringLiteral("No cloud database is set up."));
        return;
    }
    // The record's name comes from the id: only a well-formed one may name what this Mac writes, and
    // only a device the registry lists has a record to carry a group (the registry itself has none).
    if (!status::isWellFormedDeviceID(deviceID)) {
        log_.error(QStringLiteral("CloudKit saveFleetGroup error: the target is not a device id"));
        answer(QStringLiteral("The device has no usable id."));
        return;
    }
    const RecordID id{status::kZoneName, status::recordName(deviceID)};
    onDatabase<Done>(
        [id, deviceID, group](RecordStore& store) -> Result<Done> {
            auto registry = store.fetch(RecordID{status::kZoneName, status::kRegistryName});
            if (!registry.ok() && registry.error().code != ErrorCode::UnknownItem)
                return registry.error();
            const QStringList registered =
                registry.ok() ? registry.value().stringListValue(status::kRegistryKey).value_or(QStringList())
                              : QStringList();
            if (!registered.contains(deviceID))
                return Error{ErrorCode::UnknownItem, QStringLiteral("The device is not registered for sync."), {}};
            auto fetched = store.fetch(id);
            if (!fetched.ok() && fetched.error().code != ErrorCode::UnknownItem)
                return fetched.error();
            Record record = fetched.ok() ? fetched.value() : Record(status::kRecordType, id);
            if (group && !group->isEmpty())
                record.setValue(status::keys::fleetGroup, *group);
            else
                record.removeValue(status::keys::fleetGroup);
            auto saved = store.save(record, SavePolicy::IfServerRecordUnchanged);
            if (!saved.ok())
                return saved.error();
            return Done{};
        },
        [answer](CloudKitManager& self, Result<Done> result) {
            if (result.ok()) {
                answer(std::nullopt);
                return;
            }
            self.log_.error(QStringLiteral("CloudKit saveFleetGroup error: %1").arg(result.error().description));
            answer(result.error().description);
        });
}

void CloudKitManager::fetchDeviceState(const QString& deviceID,
                                       std::function<void(std::optional<SharedBatteryState>)> completion) {
    if (!hasDatabase_)
        return;
    const RecordID id{status::kZoneName, status::recordName(deviceID)};
    onDatabase<Record>([id](RecordStore& store) { return store.fetch(id); },
                       [completion = std::move(completion)](CloudKitManager&, Result<Record> result) {
                           completion(result.ok() ? std::optional(status::stateFromRecord(result.value()))
                                                  : std::nullopt);
                       });
}
