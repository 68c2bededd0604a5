/*
 * Maps the installation manager's state to one step for the window and forwards the window's
 * actions to the manager or the workspace. The getters read the manager at each call, so a view
 * only has to re-read them on changed(). The automatic start can come from appeared() or from
 * onManagerChanged(); both go through startAutomatically(), which lets it happen once per object.
 */
#include "Brenmoralix/shell/InstallationViewModel.h"

#include "Brenmoralix/shell/InstallationManager.h"

#include "platform/workspace/Workspace.h"

// fdaGranted_ starts from the manager's present state, so access granted before construction is
// not taken for a new grant; appeared() covers that case.
InstallationViewModel::InstallationViewModel(InstallationManager& manager, platform::workspace::Workspace& workspace,
                                             QObject* parent)
    : QObject(parent), manager_(manager), workspace_(workspace), fdaGranted_(manager.fdaGranted()) {
    connect(&manager_, &InstallationManager::changed, this, &InstallationViewModel::onManagerChanged);
    connect(&manager_, &InstallationManager::installationCompletedChanged, this, &InstallationViewModel::changed);
}

// The order is the priority: with approval pending while an installation runs, Approval is shown,
// not Progress.
InstallationViewModel::Step InstallationViewModel::step() const {
    if (!manager_.fdaGranted())
        return Step::FullDiskAccess;
    if (manager_.requiresApproval())
        return Step::Approval;
    if (manager_.isInstalling())
        return Step::Progress;
    return Step::Setup;
}

double InstallationViewModel::progress() const {
    return manager_.installationProgress();
}

QString InstallationViewModel::errorText() const {
    return manager_.installationErrorText();
}

bool InstallationViewModel::hasError() const {
    return manager_.hasInstallationError();
}

bool InstallationViewModel::isPollingFDA() const {
    return manager_.isPollingFDA();
}

bool InstallationViewModel::canCheckAgain() const {
    return manager_.requiresApproval() && manager_.hasInstallationError() && !manager_.isRunActive();
}

void InstallationViewModel::appeared() {
    if (manager_.fdaGranted())
        startAutomatically();
}

void InstallationViewModel::install() {
    manager_.installDaemon();
}

void InstallationViewModel::retry() {
    manager_.retryInstallation();
}

void InstallationViewModel::checkAgain() {
    manager_.checkApprovalAgain();
}

bool InstallationViewModel::canOpenSystemSettings() const {
    return workspace_.canOpenSettings(platform::workspace::SettingsPane::LoginItems);
}

void InstallationViewModel::openSystemSettings() {
    workspace_.openSettings(platform::workspace::SettingsPane::LoginItems);
}

void InstallationViewModel::openPrivacySettings() {
    manager_.openFDASettings();
}

void InstallationViewModel::fullDiskAccessStepShown() {
    manager_.startFDAPolling();
}

void InstallationViewModel::fullDiskAccessStepHidden() {
    manager_.stopFDAPolling();
}

void InstallationViewModel::onManagerChanged() {
    const bool granted = manager_.fdaGranted();
    const bool becameGranted = granted && !fdaGranted_;
    // Stored before changed() goes out, so a slot that leads back here does not see the same grant
    // as new again.
    fdaGranted_ = granted;
    emit changed();
    if (becameGranted)
        startAutomatically();
}

void InstallationViewModel::startAutomatically() {
    if (didAutoTrigger_ || manager_.isInstalling() || manager_.isInstallationCompleted())
        return;
    // Set only when an attempt is really made, and before the call, so a change announced during
    // installDaemon() cannot start a second one.
    didAutoTrigger_ = true;
    manager_.installDaemon();
}
