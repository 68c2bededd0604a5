#pragma once

#include "core/model/SyncLinks.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/FleetFetchPacer.h"
#include "platform/clock/Scheduler.h"
#include "platform/cloud/RecordStore.h"
#include "platform/keychain/FileKeychain.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace benchsupport {

// One other Mac of the user, as the fleet benchmarks run many of them in one process: its own
// identity and cloud manager on the given record store, saving a changed status every
// kCycleSeconds as a charging Mac does (its charge half a point higher each time, back to 20 past 99).
// With `fetchOnPush` it fetches the fleet's changes on pushes as the application's fleet link does
// (`FleetFetchPacer`), and hands each other Mac's new save to `arrived`.
class SavingMac final : private devicesync::FleetReports {
public:
    static constexpr double kCycleSeconds = 5.0;

    struct Options {
        // Where its keychain lies.
        QString folder;
        platform::cloud::StoreSettings store;
        QString hostName;
        // The status it saves; the charge moves on before each save.
        CloudKitManager::StatusValues status;
        // Its place in a fleet of `count`: the Macs' cycles spread over the cycle, as independent
        // machines' would be.
        int index = 0;
        int count = 1;
        // Fetches the fleet's changes on pushes, as the application's sync does.
        bool fetchOnPush = false;
        // Each other Mac's save that reached this one: when it was made (the record's last update)
        // and when it arrived, on the wall clock. Main queue.
        std::function<void(platform::WallTime saved, platform::WallTime arrived)> arrived;
        // Each of its own saves, once the database confirmed it. Main queue.
        std::function<void()> saved;
        // With `fetchOnPush`: each push that asked for a fetch (one that carried what it announced
        // asks for none), and each fetch of the fleet's changes it began (for a push or a poll).
        // Main queue.
        std::function<void()> pushed;
        std::function<void()> fetched;
        // The application's spread of its first connection (`CloudKitManager::kStartSpread`), or none.
        platform::Duration startSpread{};
        // Each time the database could not be opened, and why. The manager's queue.
        std::function<void(const QString& why)> refused;
    };

    explicit SavingMac(Options options);
    ~SavingMac();
    SavingMac(const SavingMac&) = delete;
    SavingMac& operator=(const SavingMac&) = delete;

    // The manager's last status line.
    const QString& diagnostics() const { return manager_->ckDiagnostics(); }

private:
    void save();
    void report(const SharedBatteryState& record, devicesync::Source source) override;
    void forget(const QString&, devicesync::Source) override {}

    platform::keychain::FileKeychain keychain_;
    std::function<void(platform::WallTime, platform::WallTime)> arrived_;
    std::map<QString, platform::WallTime> lastArrival_;
    std::unique_ptr<CloudKitManager> manager_;
    std::unique_ptr<FleetFetchPacer> fetches_;
    CloudKitManager::StatusValues status_;
    platform::WorkItem start_;
    platform::WorkItem cycle_;
};

} // namespace benchsupport
