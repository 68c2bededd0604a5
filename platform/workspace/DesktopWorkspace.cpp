#include "platform/workspace/DesktopWorkspace.h"

#include "platform/log/Logger.h"

#include <QDesktopServices>

namespace platform::workspace {

bool DesktopWorkspace::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

bool DesktopWorkspace::openSettings(SettingsPane pane) {
    static const Logger log(QStringLiteral("Workspace"));
    log.info(QStringLiteral("No settings pane %1 on this desktop")
                 .arg(pane == SettingsPane::LoginItems ? QStringLiteral("for login items")
                                                       : QStringLiteral("for Full Disk Access")));
    return false;
}

} // namespace platform::workspace
