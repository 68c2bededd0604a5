#include "bench/support/SavingMac.h"

#include "platform/prefs/MemoryPreferences.h"

#include <QStringList>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace benchsupport {

SavingMac::SavingMac(Options options)
    : keychain_(options.folder + QStringLiteral("/keychain.json")), status_(std::move(options.status)) {
    CloudKitManager::Collaborators c;
    c.scheduler = &platform::Scheduler::shared();
    c.defaults = std::make_shared<platform::MemoryPreferences>();
    c.keychain = &keychain_;
    c.entitlements = [] {
        return std::optional<QVariantMap>(
            {{CloudKitManager::kContainerEntitlement, QStringList{CloudKitManager::kContainerIdentifier}}});
    };
    c.openStore = [store = options.store] { return platform::cloud::openStore(store); };
    c.hostName = [name = options.hostName] { return std::optional<QString>(name); };
    manager_ = std::make_unique<CloudKitManager>(std::move(c));
    if (options.fetchOnPush) {
        manager_->setupPushSubscription();
        QObject::connect(manager_.get(), &CloudKitManager::cloudKitPushReceived, manager_.get(),
                         [this] { manager_->fetchAllDeviceStates([](std::vector<SharedBatteryState>) {}); });
    }
    const double offset = kCycleSeconds * options.index / std::max(options.count, 1);
    start_ = platform::Scheduler::shared().postAfter(platform::seconds(offset), [this] {
        save();
        cycle_ = platform::Scheduler::shared().repeating(platform::seconds(kCycleSeconds), [this] { save(); });
    });
}

SavingMac::~SavingMac() {
    start_.cancel();
    cycle_.cancel();
}

void SavingMac::save() {
    status_.percentage = status_.percentage >= 99 ? 20 : status_.percentage + 0.5;
    manager_->syncState(status_);
}

} // namespace benchsupport
