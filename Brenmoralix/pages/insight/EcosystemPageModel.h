#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"
#include "core/sync/CloudKitManager.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

// What the ecosystem page shows of the account, of the cloud sync and of the nearby channels' switches.
struct EcosystemInputs {
    bool isSignedIn = false;
    CloudSyncStatus sync;
    QString diagnosticReport;
    bool localNetworkSync = true;
    bool bluetoothSync = true;
    bool operator==(const EcosystemInputs&) const = default;
};

// The ecosystem page's rules, as plain functions of its inputs.
namespace ecosystem {

// The status label: "CloudKit Active", or what stops the sync.
QString statusText(const CloudSyncStatus& sync);
// Why the sync fails or is off; empty while it is active.
QString statusDetail(const CloudSyncStatus& sync);
QString statusSymbol(const CloudSyncStatus& sync);
// The status's colour role: "blue" while active, "orange" while failing, "secondary" when off.
QString statusTone(const CloudSyncStatus& sync);

} // namespace ecosystem

// The ecosystem page's view model: the account block and the fleet grid (view models of their own),
// the sync status card with its diagnostics area, the switches of the nearby channels, and this Mac's status sent to
// the cloud when the page comes on screen signed in, and when the user signs in while it shows. The diagnostics area
// opens with an Alt-click on the status label (Option on a Mac), from the label's context menu and
// from the keyboard, as desktops often take Alt-click for moving windows. Main thread only.
class EcosystemPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(AccountPageModel* account READ account CONSTANT)
    Q_PROPERTY(FleetGridModel* fleet READ fleet CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
    Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY changed)
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
    Q_PROPERTY(bool showDiagnostics READ showDiagnostics NOTIFY changed)
    Q_PROPERTY(QString diagnosticsMenuText READ diagnosticsMenuText NOTIFY changed)
    Q_PROPERTY(QString diagnosticReport READ diagnosticReport NOTIFY changed)
    Q_PROPERTY(bool localNetworkSync READ localNetworkSync NOTIFY changed)
    Q_PROPERTY(bool bluetoothSync READ bluetoothSync NOTIFY changed)

public:
    using Inputs = EcosystemInputs;

    EcosystemPageModel(AccountPageModel& account, FleetGridModel& fleet, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    // A sign-in while the page shows sends this Mac's status.
    void setInputs(const Inputs& inputs);

    AccountPageModel* account() const { return &account_; }
    FleetGridModel* fleet() const { return &fleet_; }
    QString statusText() const { return ecosystem::statusText(inputs().sync); }
    QString statusDetail() const { return ecosystem::statusDetail(inputs().sync); }
    QString statusSymbol() const { return ecosystem::statusSymbol(inputs().sync); }
    QString statusTone() const { return ecosystem::statusTone(inputs().sync); }
    bool showDiagnostics() const { return showDiagnostics_; }
    QString diagnosticsMenuText() const;
    const QString& diagnosticReport() const { return inputs().diagnosticReport; }
    bool localNetworkSync() const { return inputs().localNetworkSync; }
    bool bluetoothSync() const { return inputs().bluetoothSync; }

    // The page came on screen: the diagnostics start hidden, and a signed-in user's Mac sends its
    // status.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    // A click on the status label: with Alt held it shows or hides the diagnostics; a plain one does
    // nothing.
    Q_INVOKABLE void statusLabelClicked(int modifiers);
    // The context menu's entry and the keyboard's route.
    Q_INVOKABLE void toggleDiagnostics();
    Q_INVOKABLE void runDiagnostics();

signals:
    // This Mac's current status is to be saved to the cloud.
    void syncRequested();
    void diagnosticsRequested();
    // The user turned a nearby channel on or off.
    void localNetworkSyncEdited(bool on);
    void bluetoothSyncEdited(bool on);

private:
    AccountPageModel& account_;
    FleetGridModel& fleet_;
    bool shown_ = false;
    bool showDiagnostics_ = false;
    PageInputs<Inputs> inputs_{*this};
};
