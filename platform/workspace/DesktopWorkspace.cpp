#include "platform/workspace/DesktopWorkspace.h"

#include "platform/log/Logger.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace platform::workspace {

bool DesktopWorkspace::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

namespace {

// The notification settings of the desktops that have a panel for them: a fixed program with fixed
// arguments, found on the search path.
bool openNotificationSettings() {
    const struct {
        const char* program;
        const char* argument;
    } panels[] = {{"gnome-control-center", "notifications"},
                  {"systemsettings", "kcm_notifications"},
                  {"xfce4-notifyd-config", nullptr}};
    for (const auto& panel : panels) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(panel.program));
        if (program.isEmpty())
            continue;
        const QStringList arguments = panel.argument ? QStringList{QString::fromLatin1(panel.argument)} : QStringList{};
        if (QProcess::startDetached(program, arguments))
            return true;
    }
    return false;
}

} // namespace

bool DesktopWorkspace::openSettings(SettingsPane pane) {
    static const Logger log(QStringLiteral("Workspace"));
    if (pane == SettingsPane::Notifications) {
        if (openNotificationSettings())
            return true;
        log.info(QStringLiteral("No notification settings to open on this desktop"));
        return false;
    }
    log.info(QStringLiteral("No settings pane %1 on this desktop")
                 .arg(pane == SettingsPane::LoginItems ? QStringLiteral("for login items")
                                                       : QStringLiteral("for Full Disk Access")));
    return false;
}

} // namespace platform::workspace
