#include "platform/calendar/CalendarAccess.h"

#include "platform/paths/Paths.h"
#include "platform/prefs/FilePreferences.h"

#include <QDir>
#include <QFileInfo>

namespace platform::calendar {

CalendarLocation CalendarLocation::forCurrentUser() {
    return forUserHome(QDir::homePath());
}

CalendarLocation CalendarLocation::forUserHome(const QString& home) {
    const QString accessFile = QStringLiteral("app.brenmoralix.calendar.json");
    if (!paths::root().isEmpty()) {
        const QString user = paths::homeDir(paths::Domain::User);
        return {QDir(user).filePath(QStringLiteral("Calendars")),
                QDir(paths::preferencesDir(paths::Domain::User)).filePath(accessFile)};
    }
    return {QDir(home).filePath(QStringLiteral(".calendars")),
            QDir(home).filePath(QStringLiteral(".config/brenmoralix/") + accessFile)};
}

CalendarAccessFile::CalendarAccessFile(QString path, Scheduler& scheduler)
    : path_(std::move(path)), scheduler_(scheduler) {}

AuthorizationStatus CalendarAccessFile::status() const {
    if (!QFileInfo::exists(path_))
        return AuthorizationStatus::notDetermined;
    const FilePreferences preferences(path_, scheduler_);
    const std::optional<QString> stored = preferences.stringValue(kAuthorizationStatusKey);
    return stored ? authorizationStatusFromRawValue(*stored).value_or(AuthorizationStatus::notDetermined)
                  : AuthorizationStatus::notDetermined;
}

AccessAnswer CalendarAccessFile::requestFullAccess() {
    switch (status()) {
    case AuthorizationStatus::fullAccess:
        return {true, std::nullopt};
    case AuthorizationStatus::denied:
        return {false, std::nullopt};
    case AuthorizationStatus::notDetermined:
        break;
    }
    const QString folder = QFileInfo(path_).absolutePath();
    if (!paths::ensureDir(folder))
        return {false, QStringLiteral("The calendar's settings folder %1 cannot be created.").arg(folder)};
    FilePreferences preferences(path_, scheduler_);
    if (!preferences.setString(kAuthorizationStatusKey, rawValue(AuthorizationStatus::fullAccess)))
        return {false, QStringLiteral("The calendar's answer cannot be kept in %1.").arg(path_)};
    return {true, std::nullopt};
}

} // namespace platform::calendar
