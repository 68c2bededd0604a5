/*
 * Runs the launch sequence and handles the user's responses to notices.
 * applicationDidFinishLaunching sets up the notification centre, claims the single running copy
 * and, once it holds the claim, brings the service up to date, starts the update check and settles
 * the login entry. didReceive is reached later, through the handler installed at the start of that
 * sequence, and may open a download address if the update hook accepts its host. The collaborators
 * are held by reference, so they must outlive the delegate.
 */
#include "Brenmoralix/shell/AppDelegate.h"

#include "Brenmoralix/shell/AppLog.h"

#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "Brenmoralix/shell/UpdateChecker.h"

#include "core/services/NotificationManager.h"

#include "platform/instance/SingleInstance.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/Preferences.h"
#include "platform/servicemanagement/ServiceManager.h"
#include "platform/workspace/Workspace.h"

#include <cstdio>

namespace notifications = platform::notifications;
namespace sm = platform::servicemanagement;

UpdateCheckerHook::UpdateCheckerHook(UpdateChecker& checker, QString trustedHost)
    : checker_(checker), trustedHost_(std::move(trustedHost)) {}

void UpdateCheckerHook::checkIfNeeded() {
    checker_.checkIfNeeded();
}

// The whole host must match, so a subdomain of the trusted host is refused. QUrl returns the host
// in lower case, so trustedHost_ has to be lower case too. An address without a host has an empty
// host(), which would equal an unset trusted host; hence the check for empty first. The scheme is
// left to didReceive.
bool UpdateCheckerHook::isTrustedDownload(const QUrl& url) const {
    return !trustedHost_.isEmpty() && url.host() == trustedHost_;
}

AppDelegate::AppDelegate(Collaborators collaborators, LineSink plainLog, QObject* parent)
    : QObject(parent), c_(collaborators), plainLog_(std::move(plainLog)) {}

QList<notifications::Category> AppDelegate::notificationCategories() {
    const notifications::Action dismiss{QString(kDismissAction), QStringLiteral("Dismiss")};
    QList<notifications::Category> categories;
    // The categories share one action, whose identifier is the value didReceive compares to
    // recognise a dismissal.
    for (const QString& identifier :
         {NotificationManager::categoryBatteryAlert, NotificationManager::categoryChargingEvent,
          NotificationManager::categoryCalibration, NotificationManager::categoryThermal,
          NotificationManager::categoryPowerDrain, NotificationManager::categoryWeeklyReport})
        categories.append({identifier, {dismiss}});
    return categories;
}

bool AppDelegate::applicationDidFinishLaunching(const QStringList& openedAddresses) {
    c_.notifications.setResponseHandler([this](const notifications::Response& response) { didReceive(response); });
    c_.notifications.setCategories(notificationCategories());
    // Neither an error nor a refusal stops the launch: both are logged and the sequence goes on.
    c_.notifications.requestAuthorization([](bool granted, const QString& error) {
        if (!error.isEmpty())
            appLog().error(QStringLiteral("Notification authorization failed: %1").arg(error));
        else if (!granted)
            appLog().info(QStringLiteral("Notifications not authorized by user"));
    });

    // One copy runs: a second one brings the first forward and ends before touching anything.
    if (!c_.instance.claim(openedAddresses))
        return false;
    connect(&c_.instance, &platform::SingleInstance::argumentsReceived, this, &AppDelegate::addressesOpened);
    connect(&c_.instance, &platform::SingleInstance::argumentsTooLong, this, &AppDelegate::addressesTooLong);
    connect(&c_.instance, &platform::SingleInstance::activationRequested, this, &AppDelegate::activationRequested);

    // The upgrade comes first, so the running check applies to the service the upgrade left in
    // place.
    c_.installation.upgradeDaemonIfNeeded();
    c_.installation.ensureDaemonRunning();
    c_.updates.checkIfNeeded();
    // Written by itself only on a fresh installation: after that a missing or switched-off entry is
    // the user's choice, made with the toggle or in the desktop's own settings.
    migrateLoginItem();
    if (c_.launchAtLogin.mayRegisterUnasked() &&
        c_.services.agent(QString(LaunchAtLoginManager::kAgentPlistName)).status() == sm::ServiceStatus::NotRegistered)
        c_.launchAtLogin.setEnabled(true);
    return true;
}

void AppDelegate::migrateLoginItem() {
    // An absent key reads as false, so a user without it goes through the move once.
    if (c_.preferences.boolValue(QString(kMigrationKey)).value_or(false))
        return;
    const sm::AppService mainApp = c_.services.mainApp();
    // An item that was never registered has nothing to move: the move counts as done.
    if (mainApp.status() != sm::ServiceStatus::NotRegistered) {
        if (const std::optional<sm::ServiceError> error = mainApp.unregisterService()) {
            plainLog(QStringLiteral("[Brenmoralix Migration] unregister failed: %1. Will retry next launch.")
                         .arg(error->description));
            // Leaving before the key is written is what makes the next launch try again. The agent
            // is not enabled here either, so the old item and the new entry do not both start the
            // application.
            return;
        }
    }
    c_.launchAtLogin.setEnabled(true);
    c_.preferences.setBool(QString(kMigrationKey), true);
}

void AppDelegate::didReceive(const notifications::Response& response) {
    if (response.actionIdentifier == kDismissAction)
        c_.notifications.removeDeliveredNotifications({response.requestIdentifier});
    const auto address = response.userInfo.constFind(QString(kDownloadUrlKey));
    if (address == response.userInfo.constEnd())
        return;
    // Exactly "https" as written (QUrl would lower-case the scheme), a well-formed address, and a host
    // that the update checker trusts; anything else is never opened.
    if (!address->startsWith(QLatin1String("https://")))
        return;
    // StrictMode rejects malformed text, where QUrl's default tolerant mode would try to repair it
    // into something else than what was written.
    const QUrl url(*address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !c_.updates.isTrustedDownload(url))
        return;
    c_.workspace.openUrl(url);
}

void AppDelegate::plainLog(const QString& line) const {
    if (plainLog_) {
        plainLog_(line);
        return;
    }
    // qPrintable's bytes live until the end of this statement, long enough for the call.
    std::fprintf(stderr, "%s\n", qPrintable(line));
}
