#pragma once

#include "core/sync/CloudDatabase.h"
#include "platform/cloud/RecordStore.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace devicesync {

// What the cloud manager's parts share: the database and its queue, this Mac's device identity, the
// one status line, the sync zone, and the collaborators every part reaches (the scheduler, the
// preferences, the keychain, the entitlements and the host's name). Each part keeps its own state;
// this holds only what more than one of them needs. Main queue only.
class CloudContext final : public QObject {
    Q_OBJECT

public:
    using StoreOpener = std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>;

    static const QString kContainerIdentifier;  // "iCloud.app.brenmoralix"
    static const QString kContainerEntitlement; // "com.apple.developer.icloud-container-identifiers"
    static const QString kDiagnosticsKey;       // "ck_diag"
    static const QString kIdentityService;      // "app.brenmoralix.identity"
    static const QString kIdentityAccount;      // "device_uuid"

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::Preferences> defaults;
        platform::keychain::Keychain* keychain = nullptr;
        // The running program's entitlements; nothing when its signature cannot be read.
        std::function<std::optional<QVariantMap>()> entitlements;
        // The host's display name; nothing when it has none.
        std::function<std::optional<QString>()> hostName;
    };

    explicit CloudContext(Collaborators collaborators);
    ~CloudContext() override;

    // Opens the database (made only for a program entitled to the container); `zoneReady` runs each
    // time the sync zone was made.
    void openDatabase(StoreOpener openStore, std::function<void()> zoneReady, platform::Duration startSpread = {});
    // Waits for the database call that runs and drops those still queued.
    void closeDatabase();
    bool hasDatabase() const { return database_ != nullptr; }
    // The database itself, for the work of its queue (it outlives every call of its queue).
    CloudDatabase* database() const { return database_.get(); }

    platform::Scheduler& scheduler() const { return scheduler_; }
    platform::Preferences* defaults() const { return defaults_.get(); }
    platform::keychain::Keychain& keychain() const { return keychain_; }
    platform::Logger& log() { return log_; }
    std::optional<QVariantMap> entitlements() const;
    bool hasContainerEntitlement() const;
    // The name this Mac shows the others ("Mac" when the host has none).
    QString deviceName() const;

    const QString& currentDeviceID();

    // The one-line status (also kept under "ck_diag").
    const QString& diagnostics() const { return diagnostics_; }
    void setDiagnostics(const QString& line);

    // Makes the sync zone; `zoneReady` follows once it is there.
    void createSyncZone();

    // Runs `work` on the database's queue with the open store, then `done` on the main queue with
    // its result, if `owner` still exists.
    template <class T, class Owner>
    void onDatabase(Owner& owner, std::function<platform::cloud::Result<T>(platform::cloud::RecordStore&)> work,
                    std::type_identity_t<std::function<void(Owner&, platform::cloud::Result<T>)>> done) {
        QPointer<Owner> self(&owner);
        platform::Scheduler* scheduler = &scheduler_;
        database_->async([scheduler, self, work = std::move(work), done = std::move(done)](CloudDatabase& database) {
            auto store = database.store();
            platform::cloud::Result<T> result =
                store.ok() ? work(*store.value()) : platform::cloud::Result<T>(store.error());
            scheduler->post([self, done, result = std::move(result)] {
                if (self)
                    done(*self, result);
            });
        });
    }

signals:
    void diagnosticsChanged();

private:
    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> defaults_;
    platform::keychain::Keychain& keychain_;
    std::function<std::optional<QVariantMap>()> entitlements_;
    std::function<std::optional<QString>()> hostName_;
    // Held alone: letting it go waits for its running call and drops the queued ones.
    std::unique_ptr<CloudDatabase> database_;
    std::function<void()> zoneReady_;
    platform::Logger log_{QStringLiteral("CloudKitManager")};
    std::optional<QString> currentDeviceID_;
    bool deviceIDIsProvisional_ = false;
    QString diagnostics_;
};

// How long to wait before trying a failed call again; nothing when waiting does not help.
std::optional<double> retryDelay(const platform::cloud::Error& error);
// The pause before that retry, drawn at random so that the Macs the same failure met come back
// spread: at least the time the server asked for and at most twice it, or up to the delay when it
// asked for none. Nothing when the error is not retried.
std::optional<platform::Duration> retryPause(const platform::cloud::Error& error);

} // namespace devicesync
