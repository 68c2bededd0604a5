/*
 * Runs one simulated Mac on a real cloud manager, saving a changing status at a fixed interval.
 * The constructor wires the manager to its own keychain, preferences and store opener, then
 * optionally hooks up save notices and push-driven fetching, and last schedules the first save.
 * Fetched records come back through the fleet link to `report`, which passes on only other Macs'
 * new saves.
 */
#include "bench/support/SavingMac.h"

#include "platform/prefs/MemoryPreferences.h"

#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace benchsupport {

SavingMac::SavingMac(Options options)
    : keychain_(options.folder + QStringLiteral("/keychain.json")), arrived_(std::move(options.arrived)),
      status_(std::move(options.status)) {
    CloudKitManager::Collaborators c;
    c.scheduler = &platform::Scheduler::shared();
    c.defaults = std::make_shared<platform::MemoryPreferences>();
    c.keychain = &keychain_;
    c.entitlements = [] {
        return std::optional<QVariantMap>({{devicesync::CloudContext::kContainerEntitlement,
                                            QStringList{devicesync::CloudContext::kContainerIdentifier}}});
    };
    // The opener holds its own copies of the settings and callback, as the manager keeps it after
    // `options` is gone. A failed open is reported and still returned to the manager.
    c.openStore = [store = options.store, refused = options.refused] {
        auto opened = platform::cloud::openStore(store);
        if (!opened.ok() && refused)
            refused(opened.error().description);
        return opened;
    };
    c.startSpread = options.startSpread;
    c.hostName = [name = options.hostName] { return std::optional<QString>(name); };
    c.links.fleet = this;
    manager_ = std::make_unique<CloudKitManager>(std::move(c));
    if (options.saved) {
        QObject::connect(&manager_->statusSave(), &devicesync::CloudStatusSave::lastSyncDateChanged, manager_.get(),
                         [done = options.saved] { done(); });
    }
    if (options.fetchOnPush) {
        // The returned states are dropped here; `done` tells the pacer that the fetch has ended.
        fetches_ = std::make_unique<FleetFetchPacer>(
            platform::Scheduler::shared(),
            [this, fetched = options.fetched](bool, std::function<void()> done) {
                if (fetched)
                    fetched();
                manager_->fleet().fetchAllDeviceStates(
                    [done = std::move(done)](std::vector<SharedBatteryState>) { done(); });
            },
            [this] { return manager_->fleet().fleetChangeNumber(); });
        manager_->fleet().setupPushSubscription();
        QObject::connect(&manager_->fleet(), &devicesync::CloudFleetFetch::cloudKitPushReceived, manager_.get(),
                         [this, pushed = options.pushed](qint64 change) {
                             if (pushed)
                                 pushed();
                             fetches_->push(change);
                         });
        // The first look, which starts the push listener.
        fetches_->poll();
    }
    // Mac 3 of 10 first saves after 5.0 * 3 / 10 = 1.5 s. A count of 0 is taken as 1, which avoids
    // dividing by zero.
    const double offset = kCycleSeconds * options.index / std::max(options.count, 1);
    start_ = platform::Scheduler::shared().postAfter(platform::seconds(offset), [this] {
        save();
        cycle_ = platform::Scheduler::shared().repeating(platform::seconds(kCycleSeconds), [this] { save(); });
    });
}

// Both timers' callbacks capture `this`, so they are cancelled first; the pacer goes before the
// manager its callbacks use.
SavingMac::~SavingMac() {
    start_.cancel();
    cycle_.cancel();
    fetches_.reset();
}

void SavingMac::report(const SharedBatteryState& record, devicesync::Source) {
    const QString id = record.deviceID.value_or(QString());
    if (!arrived_ || !record.lastUpdate || id == manager_->currentDeviceID())
        return;
    // A save arrives once; a whole-zone fetch brings the others' earlier saves again.
    auto& last = lastArrival_[id];
    // An equal time counts as a repeat, so a record fetched twice is reported once.
    if (*record.lastUpdate <= last)
        return;
    last = *record.lastUpdate;
    arrived_(*record.lastUpdate, platform::Scheduler::shared().wallNow());
}

void SavingMac::save() {
    // 98.5 goes to 99, and the next save starts again at 20.
    status_.percentage = status_.percentage >= 99 ? 20 : status_.percentage + 0.5;
    manager_->statusSave().syncState(status_);
}

} // namespace benchsupport
