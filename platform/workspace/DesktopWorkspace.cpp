/*
 * Opens URLs through Qt's desktop services and settings panes by launching the desktop's own
 * settings program. Both the query and the launch go through settingsCommand, which matches the
 * session's desktop names against a fixed table and looks the program up on PATH. Nothing is
 * cached, so each call reflects the environment and the installed programs at that moment.
 */
#include "platform/workspace/DesktopWorkspace.h"

#include "platform/log/Logger.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace platform::workspace {

namespace {

const Logger& log() {
    static const Logger logger(QStringLiteral("Workspace"));
    return logger;
}

// Each desktop's settings program at the page for a pane. Fixed names and arguments: nothing from
// outside the program reaches the command.
struct SettingsPage {
    SettingsPane pane;
    const char* desktop;
    const char* program;
    const char* argument; // none when the program opens at that page by itself
};
// A pane with no row here, such as LoginItems, yields no command on every desktop.
constexpr SettingsPage kSettingsPages[] = {
    {SettingsPane::Battery, "GNOME", "gnome-control-center", "power"},
    {SettingsPane::Battery, "KDE", "systemsettings", "kcm_powerdevilprofilesconfig"},
    {SettingsPane::Battery, "XFCE", "xfce4-power-manager-settings", nullptr},
    {SettingsPane::Battery, "MATE", "mate-power-preferences", nullptr},
    {SettingsPane::Battery, "X-Cinnamon", "cinnamon-settings", "power"},
    {SettingsPane::Notifications, "GNOME", "gnome-control-center", "notifications"},
    {SettingsPane::Notifications, "KDE", "systemsettings", "kcm_notifications"},
    {SettingsPane::Notifications, "XFCE", "xfce4-notifyd-config", nullptr},
};

QString currentDesktops() {
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP");
}

QString paneName(SettingsPane pane) {
    switch (pane) {
    case SettingsPane::LoginItems:
        return QStringLiteral("login items");
    case SettingsPane::FullDiskAccess:
        return QStringLiteral("Full Disk Access");
    case SettingsPane::Battery:
        return QStringLiteral("the battery");
    case SettingsPane::Notifications:
        return QStringLiteral("notifications");
    }
    // Reached only by a value outside the enumerators; a new pane needs its own case, or the log
    // line ends without a name.
    return QString();
}

} // namespace

bool DesktopWorkspace::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

std::optional<DesktopWorkspace::Command> DesktopWorkspace::settingsCommand(SettingsPane pane,
                                                                           const QString& currentDesktops) {
    // The session's order decides: for Battery, "ubuntu:GNOME" finds no row for "ubuntu", then
    // takes GNOME's "power" page. An unset or empty variable gives no names, hence no command.
    for (const QString& desktop : currentDesktops.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        for (const SettingsPage& page : kSettingsPages) {
            if (page.pane != pane || desktop.compare(QLatin1String(page.desktop), Qt::CaseInsensitive) != 0)
                continue;
            // A program that is not installed doesn't end the search: a later desktop in the list
            // may still supply one.
            const QString program = QStandardPaths::findExecutable(QLatin1String(page.program));
            if (program.isEmpty())
                continue;
            return Command{program, page.argument ? QStringList{QLatin1String(page.argument)} : QStringList{}};
        }
    }
    return std::nullopt;
}

bool DesktopWorkspace::canOpenSettings(SettingsPane pane) const {
    return settingsCommand(pane, currentDesktops()).has_value();
}

bool DesktopWorkspace::openSettings(SettingsPane pane) {
    const std::optional<Command> command = settingsCommand(pane, currentDesktops());
    if (!command) {
        log().info(QStringLiteral("No settings page on this desktop for %1").arg(paneName(pane)));
        return false;
    }
    // Success means only that the process started; it runs on independently, and its exit code is
    // never seen here.
    if (!QProcess::startDetached(command->program, command->arguments)) {
        log().error(QStringLiteral("Could not start %1").arg(command->program));
        return false;
    }
    return true;
}

} // namespace platform::workspace
