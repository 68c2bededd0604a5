#pragma once

#include "core/sync/CloudKitManager.h"
#include "platform/clock/Scheduler.h"
#include "platform/cloud/RecordStore.h"
#include "platform/keychain/FileKeychain.h"

#include <QString>

#include <memory>

namespace benchsupport {

// One other Mac of the user, as the fleet benchmarks run many of them in one process: its own
// identity and cloud manager on the given record store, saving a changed status every
// kCycleSeconds as a charging Mac does (its charge half a point higher each time, back to 20 past 99).
class SavingMac {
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
        // Fetches the fleet's states on every push, as the application's sync does.
        bool fetchOnPush = false;
    };

    explicit SavingMac(Options options);
    ~SavingMac();
    SavingMac(const SavingMac&) = delete;
    SavingMac& operator=(const SavingMac&) = delete;

    // The manager's last status line.
    const QString& diagnostics() const { return manager_->ckDiagnostics(); }

private:
    void save();

    platform::keychain::FileKeychain keychain_;
    std::unique_ptr<CloudKitManager> manager_;
    CloudKitManager::StatusValues status_;
    platform::WorkItem start_;
    platform::WorkItem cycle_;
};

} // namespace benchsupport
