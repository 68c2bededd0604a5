#pragma once

#include "Brenmoralix/shell/LaunchAtLoginManager.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class InstallationManager;
class LaunchAtLoginManager;
class UpdateChecker;

namespace platform {
class Preferences;
class SingleInstance;
namespace notifications {
class NotificationCenter;
struct Category;
struct Response;
} // namespace notifications
namespace servicemanagement {
class ServiceManager;
}
namespace workspace {
class Workspace;
}
} // namespace platform

// The update check that the launch sequence starts, and which download addresses a notice may open.
class UpdateCheckHook {
public:
    virtual ~UpdateCheckHook() = default;
    virtual void checkIfNeeded() = 0;
    // Only an https address on the update checker's own host is opened from a notice.
    virtual bool isTrustedDownload(const QUrl& url) const = 0;
};

// The hook filled by the update checker.
class UpdateCheckerHook final : public UpdateCheckHook {
public:
    UpdateCheckerHook(UpdateChecker& checker, QString trustedHost);
    void checkIfNeeded() override;
    bool isTrustedDownload(const QUrl& url) const override;

private:
    UpdateChecker& checker_;
    QString trustedHost_;
};

// The application's launch sequence and its answers to notices: the notice categories and the
// permission to post, a single running copy, the service kept current and running, the update
// check, and the login agent. Main queue only.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1StringView kDismissAction{"DISMISS_ACTION"};
    static constexpr QLatin1StringView kMigrationKey = LaunchAtLoginManager::kLoginItemMovedKey;
    static constexpr QLatin1StringView kDownloadUrlKey{"downloadURL"};

    struct Collaborators {
        platform::notifications::NotificationCenter& notifications;
        platform::servicemanagement::ServiceManager& services;
        platform::Preferences& preferences;
        platform::SingleInstance& instance;
        platform::workspace::Workspace& workspace;
        InstallationManager& installation;
        LaunchAtLoginManager& launchAtLogin;
        UpdateCheckHook& updates;
    };
    using LineSink = std::function<void(const QString&)>;

    // `plainLog` takes the lines that go through the platform's plain logging (standard error when
    // not given).
    explicit AppDelegate(Collaborators collaborators, LineSink plainLog = {}, QObject* parent = nullptr);

    // Runs the launch sequence; false when another copy of the application runs (it was asked to
    // come forward and handed `openedAddresses`, and this one is to quit without touching anything
    // else).
    bool applicationDidFinishLaunching(const QStringList& openedAddresses = {});

    // The six categories of the notices, each with the one "Dismiss" action.
    static QList<platform::notifications::Category> notificationCategories();

    // The user's response to a notice.
    void didReceive(const platform::notifications::Response& response);

signals:
    // Another copy asked this one to come forward.
    void activationRequested();
    // A later copy was started to open these addresses (the account's sign-in answer).
    void addressesOpened(const QStringList& addresses);
    // A later copy was started with addresses too long to hand over.
    void addressesTooLong();

private:
    void migrateLoginItem();
    void plainLog(const QString& line) const;

    Collaborators c_;
    LineSink plainLog_;
};
