#include "core/sync/CloudFleetLink.h"

#include "core/contract/DateForms.h"
#include "core/sync/LocalSyncFrames.h"

#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

CloudFleetLink::CloudFleetLink(platform::Scheduler& scheduler)
    : scheduler_(scheduler),
      fleetFetches_(
          scheduler, [this](bool afterPush, std::function<void()> done) { fetchFleet(afterPush, std::move(done)); },
          [this] { return manager_ ? manager_->fleet().fleetChangeNumber() : 0; }) {}

CloudFleetLink::~CloudFleetLink() {
    *alive_ = false;
    timer_.cancel();
    localBroadcast_.cancel();
    QObject::disconnect(pushConnection_);
    QObject::disconnect(carriedConnection_);
    for (const QMetaObject::Connection& connection : statusConnections_)
        QObject::disconnect(connection);
}

void CloudFleetLink::attach(CloudKitManager& manager) {
    manager_ = &manager;
    // The application makes the manager after its first frame, so the model may have started this
    // link already: its cloud half starts now, with what the model asked for meanwhile.
    if (!model_)
        return;
    start(*model_);
    if (initialStatusDue_)
        publishInitialStatus(*model_, model_->readBatteryHealth());
    if (std::optional<ProfileMirror> profile = std::exchange(pendingProfile_, std::nullopt))
        mirrorProfile(*profile);
}

void CloudFleetLink::attachNearby(Nearby nearby) {
    nearby_ = std::move(nearby);
    if (nearby_.lastAppliedCommand && !lastAppliedCommand_)
        lastAppliedCommand_ = nearby_.lastAppliedCommand();
}

void CloudFleetLink::start(FleetLinkModel& model) {
    model_ = &model;
    if (!manager_)
        return;
    manager_->fleet().setupPushSubscription();
    // A push says another device changed its record: fetch the zone's changes now rather than at
    // the next cycle. What changed comes through `report`: a command written into this Mac's own
    // record or the followed Mac's change is read in full from there, not on every push.
    pushConnection_ = QObject::connect(&manager_->fleet(), &devicesync::CloudFleetFetch::cloudKitPushReceived, manager_,
                                       [this](qint64 change) { fleetFetches_.push(change); });
    // A push that carried its changes brought what a fetch after it would have: the fleet is shown
    // as after that fetch.
    QObject::disconnect(carriedConnection_);
    carriedConnection_ = QObject::connect(&manager_->fleet(), &devicesync::CloudFleetFetch::pushChangesTaken, manager_,
                                          [this] { showFleet(manager_->fleet().cachedStates(), true); });
    fetchSharedKey();
    // Whatever the status carries wakes a resting cycle; another Mac followed is read in full now
    // rather than at its next change.
    for (const QMetaObject::Connection& connection : statusConnections_)
        QObject::disconnect(connection);
    statusConnections_ = model.watch(
        manager_.data(), [this] { wakeCycle(); }, [this] { fetchRemoteMacState(); });
    runCycleEvery(kCycleSeconds);
}

void CloudFleetLink::runCycleEvery(double seconds) {
    resting_ = seconds > kCycleSeconds;
    timer_.cancel();
    timer_ = scheduler_.repeating(platform::seconds(seconds), [this] { cycle(); });
}

void CloudFleetLink::wakeCycle() {
    if (resting_ && model_ && (!handed_ || currentStatus() != *handed_))
        runCycleEvery(kCycleSeconds);
}

void CloudFleetLink::nearbyConnectivityChanged(bool connected) {
    if (connected && resting_)
        runCycleEvery(kCycleSeconds);
}

CloudKitManager::StatusValues CloudFleetLink::currentStatus() const {
    // Health, temperature and cycle count are read afresh each time, as the readings are: a
    // reading kept from the start would hold the record at the start's values for good.
    CloudKitManager::StatusValues values = statusOf(model_->syncedStatus(), model_->readBatteryHealth());
    values.appliedCommandTimestamp = lastAppliedCommand_;
    return values;
}

void CloudFleetLink::publishInitialStatus(FleetLinkModel& model, const BatteryHealthReading& health) {
    Q_UNUSED(health); // read again with the rest of the status, as every save does
    model_ = &model;
    initialStatusDue_ = !manager_;
    if (!manager_)
        return;
    handed_ = currentStatus();
    handedAt_ = scheduler_.wallNow();
    manager_->statusSave().syncState(*handed_);
    broadcastLocalState();
}

void CloudFleetLink::scheduleLocalBroadcast(FleetLinkModel& model) {
    Q_ASSERT(scheduler_.isMainQueue());
    model_ = &model;
    // A reading that leaves what peers show as it was sends nothing; one already due still goes,
    // and looks again when it is due.
    if (!localStateChanged())
        return;
    // A burst of readings makes one broadcast, shortly after its last reading.
    localBroadcast_.cancel();
    localBroadcast_ = scheduler_.postAfter(platform::seconds(kLocalBroadcastDelaySeconds), [this] {
        if (localStateChanged())
            broadcastLocalState();
    });
}

std::optional<CloudFleetLink::LocalState> CloudFleetLink::currentLocalState() const {
    if (!model_ || !manager_ || !nearby_.broadcast)
        return std::nullopt;
    return localState(model_->syncedStatus(), manager_->currentDeviceID(),
                      nearby_.hostName ? nearby_.hostName() : std::nullopt, scheduler_.wallNow());
}

bool CloudFleetLink::localStateChanged() const {
    const std::optional<LocalState> state = currentLocalState();
    return state && (!lastLocalState_ || !state->showsAs(*lastLocalState_));
}

void CloudFleetLink::broadcastLocalState() {
    std::optional<LocalState> state = currentLocalState();
    if (!state)
        return;
    // Written once: the same bytes are framed for every peer on the network and sealed for Bluetooth.
    nearby_.broadcast(state->text());
    lastLocalState_ = std::move(state);
}

void CloudFleetLink::cycle() {
    if (!manager_ || !model_)
        return;
    const platform::WallTime now = scheduler_.wallNow();
    CloudKitManager::StatusValues values = currentStatus();
    const auto& saved = manager_->statusSave().lastSyncDate();
    const bool changed = !handed_ || values != *handed_;
    // The last status handed over is not known saved: still on its way, or its save failed.
    const bool unconfirmed = handed_ && !(saved && *saved >= handedAt_);
    // Due again a minute after its save. The save completes a moment after the cycle that handed it,
    // so a resting cycle a minute later finds it a moment short of a minute: a cycle's worth of slack.
    const bool due = !saved || now - *saved >= platform::seconds(kQuietSeconds - kCycleSeconds);
    if (changed || unconfirmed || due) {
        handed_ = values;
        handedAt_ = now;
        manager_->statusSave().syncState(std::move(values));
    }
    const platform::MonotonicTime monotonic = scheduler_.monotonicNow();
    if (!manager_->fleet().isReceivingPushes() || !lastFleetPoll_ ||
        monotonic - *lastFleetPoll_ >= platform::seconds(kQuietSeconds - kCycleSeconds)) {
        lastFleetPoll_ = monotonic;
        fleetFetches_.poll();
    }
    broadcastLocalState();
    if (!hasSharedKey_)
        fetchSharedKey();
    // Rest while nothing waits for the next 5 s. A heartbeat of an unchanged status does not keep
    // the cycle awake: should it fail, the next one tries again, and a failure shows in the status.
    // Without a database (a copy not entitled to sync) there is nothing to save or fetch.
    const bool syncWaits =
        manager_->hasDatabase() && (changed || unconfirmed || !manager_->fleet().isReceivingPushes() ||
                                    (!hasSharedKey_ && !manager_->sharedKey().isBackingOff()));
    const bool hasWork = syncWaits || (nearby_.hasPeers && nearby_.hasPeers());
    if (hasWork == resting_)
        runCycleEvery(hasWork ? kCycleSeconds : kQuietSeconds);
}

void CloudFleetLink::fetchFleet(bool afterPush, std::function<void()> done) {
    if (!manager_) {
        done();
        return;
    }
    if (model_)
        model_->setFleetRefreshing(true);
    manager_->fleet().fetchAllDeviceStates(
        [this, alive = alive_, afterPush, done = std::move(done)](std::vector<SharedBatteryState> states) {
            if (!*alive)
                return;
            showFleet(states, afterPush);
            if (model_)
                model_->setFleetRefreshing(false);
            done();
        });
}

void CloudFleetLink::showFleet(const std::vector<SharedBatteryState>& states, bool afterPush) {
    if (!model_ || !manager_)
        return;
    const QString line = model_->completeFleetRefresh(states, manager_->currentDeviceID(), scheduler_.wallNow());
    manager_->setDiagnostics(line);
    // What a push brought, for the log (a poll without news says nothing).
    if (afterPush)
        log_.info(line);
}

void CloudFleetLink::readOwnRecord() {
    if (!manager_ || !nearby_.commands)
        return;
    manager_->remoteControl().fetchLatestState(
        std::nullopt, [this, alive = alive_](std::optional<SharedBatteryState> state) {
            // A command stays in the record after it was carried out: the gate hears each one once
            // from here rather than on every read.
            if (!*alive || !state || !state->commandTimestamp || state->commandTimestamp == lastOwnRecordCommand_)
                return;
            lastOwnRecordCommand_ = state->commandTimestamp;
            nearby_.commands->apply(*state, devicesync::Source::Cloud);
        });
}

void CloudFleetLink::fetchRemoteMacState() {
    if (!manager_ || !model_ || !model_->followedDeviceID())
        return;
    manager_->remoteControl().fetchLatestState(*model_->followedDeviceID(),
                                               [this, alive = alive_](std::optional<SharedBatteryState> state) {
                                                   if (*alive && state && model_ && !model_->isSimulationModeEnabled())
                                                       model_->adoptFollowedState(*state);
                                               });
}

void CloudFleetLink::mirrorProfile(const ProfileMirror& profile) {
    Q_ASSERT(scheduler_.isMainQueue());
    if (!manager_) {
        pendingProfile_ = profile;
        return;
    }
    if (manager_->remoteControl().isDemoMode())
        return;
    RemoteCommand command;
    command.limit = profile.chargeLimit;
    command.mode = profile.appleRecommendedMode;
    command.lowBatteryLimit = profile.lowBatteryLimit;
    command.hysteresis = profile.hysteresis;
    command.notifyOnHeat = profile.notifyOnHeat;
    command.stopOnSleep = profile.stopOnSleep;
    command.smartContext = profile.smartContext;
    command.profileEditedAt = profile.profileEditedAt;
    // The mirror writes over the command keys of this Mac's own record: a command another device
    // wrote there and this Mac has not read yet is read first (the database takes the two in order),
    // so it is not lost under the mirror.
    readOwnRecord();
    manager_->remoteControl().syncRemoteControl(std::move(command));
}

void CloudFleetLink::apply(const SharedBatteryState& command, devicesync::Source source) {
    Q_UNUSED(source);
    if (!model_)
        return;
    lastAppliedCommand_ = command.commandTimestamp;
    model_->applyRemoteCommand(command);
    // The record says when the last command was carried out.
    wakeCycle();
}

void CloudFleetLink::sendRemoteCommand(RemoteCommand command, std::function<void(std::optional<QString>)> done) {
    if (!manager_) {
        if (done)
            done(QStringLiteral("Not sent: sync is off"));
        return;
    }
    manager_->remoteControl().syncRemoteControl(std::move(command), std::move(done));
}

void CloudFleetLink::fetchSharedKey() {
    if (!manager_ || sharedKeyFetchRunning_)
        return;
    sharedKeyFetchRunning_ = true;
    // Tried again on the next cycle until the database or the keychain gives one.
    manager_->sharedKey().fetchOrCreateLocalSyncKey([this, alive = alive_](std::optional<QByteArray> key) {
        if (!*alive)
            return;
        sharedKeyFetchRunning_ = false;
        hasSharedKey_ = key.has_value();
    });
}

void CloudFleetLink::report(const SharedBatteryState& record, devicesync::Source source) {
    const QString id = record.id();
    if (!model_ || !manager_ || id == QLatin1String("REGISTRY"))
        return;
    // This Mac's own record changed: another device may have written a command into it, which a
    // full read brings (the fleet's copy of a record leaves the command's values out). Our own
    // saves change it too, without a new command: those need no read. Nor does the mirror of this
    // Mac's profile, a command this Mac signed, which the gate would drop after the read: the
    // fetch that brings it back costs no read. A command with another sender, or none, is read.
    if (id == manager_->currentDeviceID()) {
        if (source != devicesync::Source::Cloud || !record.commandTimestamp ||
            record.commandTimestamp == lastOwnRecordCommand_)
            return;
        if (record.senderDeviceID == id)
            lastOwnRecordCommand_ = record.commandTimestamp;
        else
            readOwnRecord();
        return;
    }
    // The fleet shows the other devices; the followed one is read in full as it changes.
    model_->fleetReports().report(record, source);
    if (source == devicesync::Source::Cloud && id == model_->followedDeviceID())
        fetchRemoteMacState();
}

void CloudFleetLink::forget(const QString& deviceID, devicesync::Source source) {
    if (model_)
        model_->fleetReports().forget(deviceID, source);
}

CloudKitManager::StatusValues CloudFleetLink::statusOf(const SyncedStatus& status, const BatteryHealthReading& health) {
    CloudKitManager::StatusValues values;
    values.percentage = status.percentage;
    values.isCharging = status.isCharging;
    values.thermalState = status.thermalState;
    values.health = health.health;
    if (health.temperature != 0)
        values.temperature = health.temperature;
    if (health.cycleCount > 0)
        values.cycleCount = health.cycleCount;
    values.calibrationPhase = status.calibrationPhase;
    values.chargeLimit = status.chargeLimit;
    values.lowBatteryLimit = status.lowBatteryLimit;
    values.profileEditedAt = status.profileEditedAt;
    return values;
}

CloudFleetLink::LocalState CloudFleetLink::localState(const SyncedStatus& status, const QString& deviceID,
                                                      const std::optional<QString>& hostName, platform::WallTime now) {
    LocalState state;
    state.deviceID = deviceID;
    state.percentage = status.percentage;
    state.isCharging = status.isChargingShown;
    state.thermalState = status.thermalState;
    state.chargeLimit = status.chargeLimit;
    state.lowBatteryLimit = status.lowBatteryLimit;
    state.appleMode = status.appleRecommendedMode;
    state.storageMode = status.storageMode;
    state.profileEditedAt = contract::dates::secondsSince1970(status.profileEditedAt);
    state.deviceName = hostName && !hostName->isEmpty() ? *hostName : QStringLiteral("Mac");
    state.lastUpdate = contract::dates::secondsSince1970(now);
    return state;
}

QByteArray CloudFleetLink::LocalState::text() const {
    // In the order Qt keeps an object's keys, as its writer would write them.
    devicesync::frames::ObjectWriter out;
    out.flag("appleMode"_L1, appleMode);
    out.number("appliedChargeLimit"_L1, chargeLimit);
    out.number("chargeLimit"_L1, chargeLimit);
    out.text("deviceID"_L1, deviceID);
    out.text("deviceName"_L1, deviceName);
    out.flag("isCharging"_L1, isCharging);
    out.number("lastUpdate"_L1, lastUpdate);
    out.number("lowBatteryLimit"_L1, lowBatteryLimit);
    out.number("percentage"_L1, percentage);
    out.text("platform"_L1, u"macOS");
    out.number("profileEditedAt"_L1, profileEditedAt);
    out.flag("storageMode"_L1, storageMode);
    out.text("thermalState"_L1, thermalState);
    return std::move(out).finish();
}

bool CloudFleetLink::LocalState::showsAs(const LocalState& other) const {
    return std::round(percentage) == std::round(other.percentage) && deviceID == other.deviceID &&
           isCharging == other.isCharging && thermalState == other.thermalState && chargeLimit == other.chargeLimit &&
           lowBatteryLimit == other.lowBatteryLimit && appleMode == other.appleMode &&
           storageMode == other.storageMode && profileEditedAt == other.profileEditedAt &&
           deviceName == other.deviceName;
}
