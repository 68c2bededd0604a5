// The fleet: the zone's change feed into the cache of device states, its retries, and the fleet group.
#include "core/sync/CloudFleetFetch.h"

#include "core/sync/DeviceStatusRecord.h"
#include "platform/clock/Jitter.h"

using platform::cloud::CarriedChange;
using platform::cloud::Done;
using platform::cloud::Error;
using platform::cloud::ErrorCode;
using platform::cloud::Push;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
using platform::cloud::Zone;
using platform::cloud::ZoneChanges;

namespace devicesync {

const QString CloudFleetFetch::kChangeTokenKeyPrefix = QStringLiteral("ck_changeToken_");
const QString CloudFleetFetch::kSubscriptionID = QStringLiteral("brenmoralix-changes");

// The calls waiting for the one fetch in flight; all get its answer.
struct CloudFleetFetch::Waiters {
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

CloudFleetFetch::CloudFleetFetch(CloudContext& context, CloudAccountStatus& account, FleetReports* reports,
                                 std::function<bool()> savesPaused)
    : context_(context), account_(account), reports_(reports), savesPaused_(std::move(savesPaused)),
      pushLines_(
          context_.scheduler(), [this](const QString& line) { context_.log().info(line); },
          [](const QString&, int repeats) {
              return QStringLiteral("CloudKit push received %1 more times in the last minute; the fetches are paced")
                  .arg(repeats);
          }) {}

CloudFleetFetch::~CloudFleetFetch() = default;

void CloudFleetFetch::forgetChangeToken() {
    fleetChangeNumber_ = 0;
    if (context_.defaults())
        context_.defaults()->remove(changeTokenKey());
}

QString CloudFleetFetch::changeTokenKey() const {
    return kChangeTokenKeyPrefix + status::kZoneName;
}

void CloudFleetFetch::noteOwnState(const SharedBatteryState& state) {
    deviceStateCache_[state.deviceID.value_or(QString())] = state;
    emit deviceStateCacheChanged();
}

QStringList CloudFleetFetch::cachedDeviceIDs() const {
    QStringList ids;
    for (const auto& [id, state] : deviceStateCache_)
        ids.append(id);
    return ids;
}

void CloudFleetFetch::dropDevices(const QStringList& deviceIDs) {
    for (const QString& id : deviceIDs)
        deviceStateCache_.erase(id);
    emit deviceStateCacheChanged();
}

void CloudFleetFetch::setupPushSubscription() {
    if (!context_.hasDatabase())
        return;
    auto onPush = pushHandler();
    CloudDatabase* database = context_.database(); // outlives every call of its queue
    context_.onDatabase<Done>(
        *this,
        [onPush, database](RecordStore& store) -> Result<Done> {
            auto saved = store.saveSubscription({kSubscriptionID, platform::cloud::SubscriptionKind::Database});
            if (!saved.ok())
                return saved;
            return database->ensureListening(onPush);
        },
        [](CloudFleetFetch& self, Result<Done> result) {
            if (result.ok())
                self.context_.log().info(QStringLiteral("CloudKit push subscription active"));
            else if (result.error().code != ErrorCode::PartialFailure)
                self.context_.log().error(
                    QStringLiteral("CloudKit push subscription setup failed: %1").arg(result.error().description));
        });
}

platform::cloud::PushHandler CloudFleetFetch::pushHandler() {
    return [self = QPointer<CloudFleetFetch>(this), scheduler = &context_.scheduler()](const Push& push) {
        scheduler->post([self, push] {
            if (self)
                self->handleRemoteNotification(push);
        });
    };
}

void CloudFleetFetch::handleRemoteNotification(const Push& push) {
    // A change the push carried whole is the zone's next one when its number follows the newest the
    // fleet holds: then it is taken as a fetch's answer, with no read. Anything else (a number
    // missing before it, another zone's change, a fetch running that may answer with an older
    // view, no fleet fetched yet) leaves it and what follows to a fetch.
    bool taken = false;
    for (const CarriedChange& carried : push.carried) {
        if (fetchInFlight_ || fleetChangeNumber_ == 0 || carried.zone != status::kZoneName ||
            carried.changes.newestChange != fleetChangeNumber_ + 1)
            break;
        takeChanges(carried.changes);
        taken = true;
    }
    if (push.change != 0 && push.change <= fleetChangeNumber_) {
        if (taken)
            emit pushChangesTaken();
        return;
    }
    if (pushLines_.note(QStringLiteral("push")))
        context_.log().info(QStringLiteral("CloudKit push received — fetching latest state"));
    emit cloudKitPushReceived(push.change);
}

std::optional<QByteArray> CloudFleetFetch::storedChangeToken() const {
    if (!context_.defaults())
        return std::nullopt;
    const auto token = context_.defaults()->bytesValue(changeTokenKey());
    if (!token || token->isEmpty())
        return std::nullopt;
    return token;
}

void CloudFleetFetch::fetchAllDeviceStates(std::function<void(std::vector<SharedBatteryState>)> completion) {
    if (!context_.hasDatabase()) {
        context_.scheduler().post([completion = std::move(completion)] { completion({}); });
        return;
    }
    // While saves wait out their pause the database is not asked for the fleet either: the cache
    // answers.
    if (savesPaused_ && savesPaused_() && !fetchInFlight_) {
        fetchInFlight_ = std::make_shared<Waiters>();
        fetchInFlight_->completions.push_back(std::move(completion));
        context_.scheduler().post([self = QPointer<CloudFleetFetch>(this)] {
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
    if (lastFetchFailure_ && context_.scheduler().monotonicNow() - *lastFetchFailure_ >= std::chrono::seconds(60)) {
        didRetryZoneFetch_ = false;
        didBackoffRetryFetch_ = false;
        lastFetchFailure_.reset();
    }
    fetchInFlight_ = std::make_shared<Waiters>();
    fetchInFlight_->completions.push_back(std::move(completion));
    startFleetFetch();
}

void CloudFleetFetch::startFleetFetch() {
    const std::optional<QByteArray> token = storedChangeToken();
    CloudDatabase* database = context_.database(); // outlives every call of its queue
    auto onPush = pushHandler();
    context_.onDatabase<FleetFetch>(
        *this,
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
        [usedToken = token.has_value()](CloudFleetFetch& self, Result<FleetFetch> result) {
            FleetFetch fetch = result.ok() ? result.value() : FleetFetch{};
            if (!result.ok())
                fetch.zonesError = fetch.changesError = result.error();
            self.isReceivingPushes_ = fetch.listening;
            if (!fetch.changes)
                self.context_.setDiagnostics(zonesLine(fetch));
            self.finishFleetFetch(fetch.changes ? Result<ZoneChanges>(*fetch.changes)
                                                : Result<ZoneChanges>(*fetch.changesError),
                                  usedToken);
        });
}

void CloudFleetFetch::finishFleetFetch(Result<ZoneChanges> result, bool usedToken) {
    account_.noteDatabaseOutcome(result.ok());
    if (result.ok()) {
        account_.setFleetFetchFailure(std::nullopt);
        didRetryZoneFetch_ = false;
        didBackoffRetryFetch_ = false;
        const ZoneChanges& changes = result.value();
        takeChanges(changes);
        context_.setDiagnostics(QStringLiteral("FETCH: +%1 -%2, cache=%3 devices")
                                    .arg(changes.changed.size())
                                    .arg(changes.deleted.size())
                                    .arg(deviceStateCache_.size()));
        answerFleet();
        return;
    }
    const Error& error = result.error();
    context_.setDiagnostics(QStringLiteral("CKERROR: code=%1 domain=%2 %3")
                                .arg(error.number())
                                .arg(QStringLiteral("app.brenmoralix.cloud").left(30), error.description.left(80)));
    // One line when fetches begin to fail or fail for another reason, not one a try.
    if (account_.fleetFetchFailure() != error.description)
        context_.log().error(QStringLiteral("CloudKit fetchAll error: %1").arg(error.description));
    account_.setFleetFetchFailure(error.description);
    QPointer<CloudFleetFetch> self(this);
    if (error.code == ErrorCode::ZoneNotFound && !didRetryZoneFetch_) {
        lastFetchFailure_ = context_.scheduler().monotonicNow();
        didRetryZoneFetch_ = true;
        forgetChangeToken();
        deviceStateCache_.clear();
        emit deviceStateCacheChanged();
        context_.createSyncZone();
        // Each retry's pause is drawn below its length: Macs that failed together come back spread.
        context_.scheduler().postAfter(platform::fullJitter(platform::seconds(3.0)), [self] {
            if (self)
                self->startFleetFetch();
        });
        return;
    }
    if (const auto pause = retryPause(error); pause && !didBackoffRetryFetch_) {
        lastFetchFailure_ = context_.scheduler().monotonicNow();
        didBackoffRetryFetch_ = true;
        context_.scheduler().postAfter(*pause, [self] {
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

void CloudFleetFetch::takeChanges(const ZoneChanges& changes) {
    for (const QString& name : changes.deleted) {
        const QString id = status::deviceIDOf(name);
        deviceStateCache_.erase(id);
        if (reports_)
            reports_->forget(id, Source::Cloud);
    }
    for (const Record& record : changes.changed) {
        const SharedBatteryState state = status::stateFromRecord(record);
        deviceStateCache_[state.deviceID.value_or(QString())] = state;
        if (reports_)
            reports_->report(state, Source::Cloud);
    }
    // Only one fetch runs at a time, and a push's changes are taken only between fetches and in
    // order, so this token is never older than the stored one. It moves with every change of the
    // zone, this Mac's own saves included: kept with the preferences' next write. After a crash an
    // older token only brings some changes again.
    if (context_.defaults() && !changes.token.isEmpty())
        context_.defaults()->setBytesLater(changeTokenKey(), changes.token);
    fleetChangeNumber_ = std::max(fleetChangeNumber_, changes.newestChange);
    emit deviceStateCacheChanged();
}

std::vector<SharedBatteryState> CloudFleetFetch::cachedStates() const {
    std::vector<SharedBatteryState> states;
    states.reserve(deviceStateCache_.size());
    for (const auto& [id, state] : deviceStateCache_)
        states.push_back(state);
    return states;
}

void CloudFleetFetch::answerFleet() {
    std::shared_ptr<Waiters> waiters = std::move(fetchInFlight_);
    fetchInFlight_.reset();
    const std::vector<SharedBatteryState> states = cachedStates();
    if (!waiters)
        return;
    for (auto& completion : waiters->completions)
        completion(states);
}

void CloudFleetFetch::saveFleetGroup(const QString& deviceID, const std::optional<QString>& group,
                                     SaveCompletion completion) {
    const auto answer = [completion](std::optional<QString> notSaved) {
        if (completion)
            completion(std::move(notSaved));
    };
    if (!context_.hasDatabase()) {
        answer(QStringLiteral("No cloud database is set up."));
        return;
    }
    // The record's name comes from the id: only a well-formed one may name what this Mac writes, and
    // only a device the registry lists has a record to carry a group (the registry itself has none).
    if (!status::isWellFormedDeviceID(deviceID)) {
        context_.log().error(QStringLiteral("CloudKit saveFleetGroup error: the target is not a device id"));
        answer(QStringLiteral("The device has no usable id."));
        return;
    }
    const RecordID id{status::kZoneName, status::recordName(deviceID)};
    context_.onDatabase<Done>(
        *this,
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
        [answer](CloudFleetFetch& self, Result<Done> result) {
            if (result.ok()) {
                answer(std::nullopt);
                return;
            }
            self.context_.log().error(
                QStringLiteral("CloudKit saveFleetGroup error: %1").arg(result.error().description));
            answer(result.error().description);
        });
}

void CloudFleetFetch::fetchDeviceState(const QString& deviceID,
                                       std::function<void(std::optional<SharedBatteryState>)> completion) {
    if (!context_.hasDatabase())
        return;
    const RecordID id{status::kZoneName, status::recordName(deviceID)};
    context_.onDatabase<Record>(
        *this, [id](RecordStore& store) { return store.fetch(id); },
        [completion = std::move(completion)](CloudFleetFetch&, Result<Record> result) {
            completion(result.ok() ? std::optional(status::stateFromRecord(result.value())) : std::nullopt);
        });
}

} // namespace devicesync
