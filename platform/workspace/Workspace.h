#pragma once

#include <QUrl>

namespace platform::workspace {

// The places of the system settings that the application sends the user to.
enum class SettingsPane { LoginItems, FullDiskAccess, Battery, Notifications };

// Opens documents and addresses with the user's own applications (the default browser for a web
// address) and the system settings at a pane.
class Workspace {
public:
    virtual ~Workspace() = default;
    // False when nothing could open it.
    virtual bool openUrl(const QUrl& url) = 0;
    // False where the desktop has no such pane.
    virtual bool openSettings(SettingsPane pane) = 0;
    // Whether openSettings can open `pane` here; a view offers no button that would do nothing.
    virtual bool canOpenSettings(SettingsPane) const { return false; }
};

} // namespace platform::workspace
