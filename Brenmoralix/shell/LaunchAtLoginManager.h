#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace platform {
class FolderWatch;
class Preferences;
namespace servicemanagement {
class ServiceManager;
}
} // namespace platform

// Starts the application at the user's login through its own login agent ("app.brenmoralix.app.plist",
// an autostart entry here). Launch at login is on exactly while the agent is enabled. Every read asks
// the system afresh, unless the folder the login items live in is watched: then the status is read
// once and again when something there changes (an entry written, removed or switched off, by this
// program or any other), which is announced. The user's own choice from the settings toggle is
// remembered, and so is the desktop's: once the application has written the entry, an entry the user
// switched off or deleted in the desktop's own settings is the user's choice too, and nothing writes
// it again unasked. The application writes it by itself only on a fresh installation (its first run,
// or when it moves an older login item over).
class LaunchAtLoginManager final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabledByUser NOTIFY enabledChanged)

public:
    static constexpr QLatin1StringView kAgentPlistName{"app.brenmoralix.app.plist"};
    // The user's last choice with the toggle (absent until the user makes one).
    static constexpr QLatin1StringView kUserChoiceKey{"app.brenmoralix.launchAtLoginUserChoice"};
    // The application has written the entry (set at every registration it makes).
    static constexpr QLatin1StringView kEntryWrittenKey{"app.brenmoralix.launchAtLoginEntryWritten"};
    // The launch moved the older login item over to the agent, which writes the entry: set by
    // installations from before kEntryWrittenKey as well.
    static constexpr QLatin1StringView kLoginItemMovedKey{"app.brenmoralix.didMigrateToLoginItemAgent"};

    using LineSink = std::function<void(const QString&)>;

    // Lines go to standard output unless `sink` is given.
    LaunchAtLoginManager(platform::servicemanagement::ServiceManager& services, platform::Preferences& preferences,
                         LineSink sink = {}, QObject* parent = nullptr);

    ~LaunchAtLoginManager() override;

    // Watches the login items' folder through `watch` from now on. Where there is no folder to
    // watch, or it cannot be watched yet (it is made by the first registration), reads stay fresh
    // and the watch is tried again at the next read.
    void watchForChanges(std::unique_ptr<platform::FolderWatch> watch);

    bool isEnabled() const;
    // Registers (true) or unregisters (false) the agent; a failure prints one line and changes
    // nothing else.
    void setEnabled(bool enabled);
    // The toggle: the same, and the choice is remembered.
    void setEnabledByUser(bool enabled);
    // Reads the status again for the screen; never registers or unregisters anything.
    Q_INVOKABLE void refresh();

    // The user switched launch at login off with the toggle.
    bool userTurnedOff() const;
    // The user has chosen either way.
    bool hasUserChoice() const;
    // Whether the application may write the entry without being asked: on a fresh installation
    // only, while it has never written the entry and the user has not chosen.
    bool mayRegisterUnasked() const;

signals:
    void enabledChanged();

private:
    void print(const QString& message) const;
    bool readStatus() const;
    // Whether the folder is watched now; tries to start watching when it is not.
    bool ensureWatching() const;
    void onFolderChanged();

    platform::servicemanagement::ServiceManager& services_;
    platform::Preferences& preferences_;
    LineSink sink_;
    std::unique_ptr<platform::FolderWatch> watch_;
    mutable bool watching_ = false;
    // The status as last read, while the folder is watched.
    mutable std::optional<bool> enabled_;
};
