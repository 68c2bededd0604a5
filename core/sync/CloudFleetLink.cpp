#include "core/sync/CloudFleetLink.h"

#include "core/model/BatteryLiveState.h"
#include "core/model/BatteryModel.h"
#include "core/model/FleetState.h"
#include "core/model/ModelSettings.h"
#include "core/model/ServiceState.h"

CloudFleetLink::CloudFleetLink(platform::Scheduler& scheduler) : scheduler_(scheduler) {}

CloudFleetLink::~CloudFleetLink() {
    *alive_ = false;
    timer_.cancel();
    QObject::disconnect(pushConnection_);
}

void CloudFleetLink::attach(CloudKitManager& manager) {
    manager_ = &manager;
}

void CloudFleetLink::start(BatteryModel& model) {
    model_ = &model;
    if (!manager_)
        return;
    manager_->setupPushSubscription();
    // A push says another device changed its record: fetch now rather than at the next cycle.
    pushConnection_ =
        QObject::connect(manager_, &CloudKitManager::cloudKitPushReceived, manager_, [this] { fetchFleet(true); });
    fetchSharedKey();
    timer_.cancel();
    timer_ = scheduler_.repeating(platform::seconds(kCycleSeconds), [this] { cycle(); });
}

void CloudFleetLink::publishInitialStatus(BatteryModel& model, const BatteryHealthReading& health) {
    health_ = health;
    if (!manager_)
        return;
    handed_ = statusOf(model, health);
    handedAt_ = scheduler_.wallNow();
    manager_->syncState(*handed_);
}

void CloudFleetLink::cycle() {
    if (!manager_ || !model_)
        return;
    const platform::WallTime now = scheduler_.wallNow();
    CloudKitManager::StatusValues values = statusOf(*model_, health_);
    // Saved since it was handed over, and not long ago: other devices already have it.
    const auto& saved = manager_->lastSyncDate();
    const bool confirmed = handed_ && values == *handed_ && saved && *saved >= handedAt_ &&
                           now - *saved < platform::seconds(kQuietSeconds);
    if (!confirmed) {
        handed_ = values;
        handedAt_ = now;
        manager_->syncState(std::move(values));
    }
    const platform::MonotonicTime monotonic = scheduler_.monotonicNow();
    if (!manager_->isReceivingPushes() || !lastFleetPoll_ ||
        monotonic - *lastFleetPoll_ >= platform::seconds(kQuietSeconds)) {
        lastFleetPoll_ = monotonic;
        fetchFleet(false);
    }
    if (!hasSharedKey_)
        fetchSharedKey();
}

void CloudFleetLink::fetchFleet(bool afterPush) {
    if (!manager_)
        return;
    if (fetchRunning_) {
        pushWaiting_ = pushWaiting_ || afterPush;
        return;
    }
    fetchRunning_ = true;
    manager_->fetchAllDeviceStates([this, alive = alive_, afterPush](std::vector<SharedBatteryState> states) {
        if (!*alive)
            return;
        fetchRunning_ = false;
        if (afterPush) {
            QStringList entries;
            for (const SharedBatteryState& state : states) {
                if (state.platform)
                    entries.append(QStringLiteral("%1(%2% %3)")
                                       .arg(state.deviceName.value_or(QStringLiteral("?")),
                                            QString::number(qint64(state.percentage)), *state.platform));
            }
            log_.info(QStringLiteral("Fleet after a push: [%1]").arg(entries.join(QStringLiteral(", "))));
        }
        if (pushWaiting_) {
            pushWaiting_ = false;
            fetchFleet(true);
        }
    });
}

void CloudFleetLink::fetchSharedKey() {
    if (!manager_ || sharedKeyFetchRunning_)
        return;
    sharedKeyFetchRunning_ = true;
    // Tried again on the next cycle until the database or the keychain gives one.
    manager_->fetchOrCreateLocalSyncKey([this, alive = alive_](std::optional<QByteArray> key) {
        if (!*alive)
            return;
        sharedKeyFetchRunning_ = false;
        hasSharedKey_ = key.has_value();
    });
}

void CloudFleetLink::report(const SharedBatteryState& record, devicesync::Source source) {
    // The fleet shows the other devices: neither this Mac nor the registry's own entry.
    const QString id = record.id();
    if (!model_ || !manager_ || id == manager_->currentDeviceID() || id == QLatin1String("REGISTRY"))
        return;
    model_->fleet()->report(record, source);
}

void CloudFleetLink::forget(const QString& deviceID, devicesync::Source source) {
    if (model_)
        model_->fleet()->forget(deviceID, source);
}

CloudKitManager::StatusValues CloudFleetLink::statusOf(const BatteryModel& model, const BatteryHealthReading& health) {
    CloudKitManager::StatusValues values;
    const BatteryLiveState& live = *model.live();
    values.percentage = live.percentage();
    values.isCharging = live.isCharging();
    values.thermalState = live.thermalStateName();
    values.health = health.health;
    if (health.temperature != 0)
        values.temperature = health.temperature;
    if (health.cycleCount > 0)
        values.cycleCount = health.cycleCount;
    values.calibrationPhase = model.service()->calibrationPhase();
    values.chargeLimit = model.settings()->customChargeLimit();
    values.lowBatteryLimit = model.settings()->lowBatteryLimit();
    values.profileEditedAt = model.settings()->profileEditedAt();
    return values;
}
