#pragma once

#include "core/model/SyncLinks.h"
#include "core/sync/CloudAccountStatus.h"
#include "core/sync/CloudContext.h"
#include "core/sync/CloudFleetFetch.h"
#include "core/sync/CloudRemoteControl.h"
#include "core/sync/CloudSharedKey.h"
#include "core/sync/CloudStatusSave.h"
#include "core/sync/CommandChannel.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The application's one gateway to the user's private cloud database. It makes the parts that own
// the sync's state, each with its own fields, over one shared context (the database and its queue,
// this Mac's device identity, the status line, the sync zone):
//   - `account()`: the account status and the sync status the user is told;
//   - `statusSave()`: this Mac's status record and its save cycle, the registry and the prune;
//   - `fleet()`: the fleet's change feed into the cache of device states, the push, the fleet group;
//   - `remoteControl()`: remote commands written into the status records, and one record's read;
//   - `sharedKey()`: the shared key of the local transports, the profile and the deletion;
// and keeps the diagnostics report itself.
//
// Main queue only. Every database call runs on the manager's own serial queue
// ("app.brenmoralix.cloud"), which alone touches the store; results come back to the main queue,
// holding the part weakly. At most one save of this Mac's record and one change fetch run at a time.
// Destroying the manager waits for the database call that runs and drops those still queued.
class CloudKitManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ckDiagnostics READ ckDiagnostics NOTIFY ckDiagnosticsChanged)
    Q_PROPERTY(QString diagnosticReport READ diagnosticReport NOTIFY diagnosticReportChanged)

public:
    using WallTime = platform::WallTime;
    using StoreOpener = devicesync::CloudContext::StoreOpener;
    using StatusValues = devicesync::CloudStatusSave::StatusValues;

    static const QString kDiagnosticReportKey; // "ck_diag_report"

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        std::shared_ptr<platform::Preferences> defaults;
        platform::keychain::Keychain* keychain = nullptr;
        // The running program's entitlements; nothing when its signature cannot be read.
        std::function<std::optional<QVariantMap>()> entitlements;
        // Opens the database (on the manager's queue); empty when none is configured.
        StoreOpener openStore;
        // The host's display name; nothing when it has none.
        std::function<std::optional<QString>()> hostName;
        devicesync::Links links;
        // The nearby transports a remote-control write is offered to besides the record store.
        std::vector<devicesync::CommandChannel*> commandChannels;
        // The database is first reached after a pause drawn below this (`kStartSpread` for an
        // application; none when zero).
        platform::Duration startSpread{};
    };
    // A cycle's length: a thousand Macs started at once reach their server at two hundred a second
    // rather than in one moment, and a Mac's first status goes out within a cycle or two of its start.
    static constexpr platform::Duration kStartSpread = std::chrono::seconds(5);

    explicit CloudKitManager(Collaborators collaborators, QObject* parent = nullptr);
    ~CloudKitManager() override;

    devicesync::CloudAccountStatus& account() { return account_; }
    devicesync::CloudStatusSave& statusSave() { return statusSave_; }
    devicesync::CloudFleetFetch& fleet() { return fleet_; }
    devicesync::CloudRemoteControl& remoteControl() { return remoteControl_; }
    devicesync::CloudSharedKey& sharedKey() { return sharedKey_; }

    const QString& currentDeviceID() { return context_.currentDeviceID(); }
    bool hasDatabase() const { return context_.hasDatabase(); }
    bool isCloudKitEnabled() const { return true; }

    // The one-line status (also kept under "ck_diag").
    const QString& ckDiagnostics() const { return context_.diagnostics(); }
    void setDiagnostics(const QString& line) { context_.setDiagnostics(line); }
    const QString& diagnosticReport() const { return diagnosticReport_; }
    QString diagnosticStatus() const;
    // Probes the account, the zones and the subscriptions into the report (also kept under
    // "ck_diag_report"). One run at a time: a call during a run is answered with that run's report.
    void runDiagnostics(std::function<void(QString)> completion = {});
    QString apsEnvironmentString() const;

signals:
    void ckDiagnosticsChanged();
    void diagnosticReportChanged();

private:
    void addReportLine(const QString& line);
    void finishDiagnostics();

    devicesync::CloudContext context_;
    devicesync::CloudAccountStatus account_;
    devicesync::CloudFleetFetch fleet_;
    devicesync::CloudStatusSave statusSave_;
    devicesync::CloudRemoteControl remoteControl_;
    devicesync::CloudSharedKey sharedKey_;

    QString diagnosticReport_;
    QStringList reportLines_;
    bool diagnosticsRunning_ = false;
    std::vector<std::function<void(QString)>> diagnosticsWaiters_;
};
