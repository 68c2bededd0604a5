#pragma once

#include "platform/workspace/Workspace.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace platform::workspace {

// The desktop's own handlers (xdg-open and the like, through Qt), and its settings program where
// the desktop has a page for a pane: the power page of GNOME, KDE Plasma, Xfce, MATE and Cinnamon
// for the battery, the notification settings of GNOME, KDE Plasma and Xfce. Linux desktops have no
// pane for login items or a privacy database: those ask nothing of the user here.
class DesktopWorkspace final : public Workspace {
public:
    bool openUrl(const QUrl& url) override;
    bool openSettings(SettingsPane pane) override;
    bool canOpenSettings(SettingsPane pane) const override;

    // The program (found on PATH) and its arguments that show `pane` on the desktops the session
    // names in `currentDesktops` (XDG_CURRENT_DESKTOP's colon-separated list); none when no desktop
    // named there has that page or its program is not installed.
    struct Command {
        QString program;
        QStringList arguments;
    };
    static std::optional<Command> settingsCommand(SettingsPane pane, const QString& currentDesktops);
};

} // namespace platform::workspace
