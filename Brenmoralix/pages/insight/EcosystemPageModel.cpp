/*
 * Turns the cloud sync state into the status card's text, symbol and tone, and decides when this
 * Mac's status is to be sent. The model does no saving or diagnosing itself; it emits requests and
 * leaves the work to whoever is connected. `shown_`, set by appeared() and cleared by
 * disappeared(), decides whether a sign-in triggers a request at once.
 */
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"

namespace ecosystem {

using State = CloudSyncStatus::State;

QString statusText(const CloudSyncStatus& sync) {
    switch (sync.state) {
    case State::active:
        return QStringLiteral("CloudKit Active");
    case State::failing:
        return QStringLiteral("CloudKit Sync Failing");
    case State::off:
        return QStringLiteral("CloudKit Sync Off");
    }
    // A state outside the three cases gives an empty text, here and in the two switches below.
    return {};
}

QString statusDetail(const CloudSyncStatus& sync) {
    return sync.state == State::active ? QString() : sync.reason;
}

QString statusSymbol(const CloudSyncStatus& sync) {
    switch (sync.state) {
    case State::active:
        return QStringLiteral("icloud.fill");
    case State::failing:
        return QStringLiteral("exclamationmark.icloud.fill");
    case State::off:
        return QStringLiteral("icloud.slash");
    }
    return {};
}

QString statusTone(const CloudSyncStatus& sync) {
    switch (sync.state) {
    case State::active:
        return QStringLiteral("blue");
    case State::failing:
        return QStringLiteral("orange");
    case State::off:
        return QStringLiteral("secondary");
    }
    return {};
}

} // namespace ecosystem

EcosystemPageModel::EcosystemPageModel(AccountPageModel& account, FleetGridModel& fleet, QObject* parent)
    : PageViewModel(parent), account_(account), fleet_(fleet) {}

void EcosystemPageModel::setInputs(const Inputs& next) {
    // Compared before the new inputs are stored, as the old sign-in state is gone afterwards. Only
    // the step from signed out to signed in counts: further updates while signed in send nothing,
    // and a sign-in on a hidden page is left to appeared().
    const bool signedInNow = shown_ && !inputs().isSignedIn && next.isSignedIn;
    inputs_.set(next);
    // Emitted after the inputs are stored, so a receiver that reads them back finds the user
    // signed in.
    if (signedInNow)
        emit syncRequested();
}

QString EcosystemPageModel::diagnosticsMenuText() const {
    return showDiagnostics_ ? QStringLiteral("Hide Sync Diagnostics") : QStringLiteral("Show Sync Diagnostics");
}

void EcosystemPageModel::appeared() {
    checkQueue();
    shown_ = true;
    if (showDiagnostics_) {
        showDiagnostics_ = false;
        emit changed();
    }
    if (inputs().isSignedIn)
        emit syncRequested();
}

void EcosystemPageModel::disappeared() {
    checkQueue();
    shown_ = false;
}

void EcosystemPageModel::statusLabelClicked(int modifiers) {
    checkQueue();
    // Tests the one bit, so Alt together with Shift also toggles.
    if (modifiers & Qt::AltModifier)
        toggleDiagnostics();
}

void EcosystemPageModel::toggleDiagnostics() {
    checkQueue();
    showDiagnostics_ = !showDiagnostics_;
    emit changed();
}

void EcosystemPageModel::runDiagnostics() {
    checkQueue();
    emit diagnosticsRequested();
}
