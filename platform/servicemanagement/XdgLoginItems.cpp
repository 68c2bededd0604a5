/*
 * Turns login items into desktop entry files: registering copies a template out of the bundle with
 * some lines rewritten, unregistering deletes the copy, and status reads it back. The files
 * themselves are the only record, so changes made by the desktop's settings or by hand show up at
 * the next status call. Daemons are refused by all three operations. The template and the entry
 * are found from the same service value, through templatePath and entryPath, and those two must
 * stay in step.
 */
#include "platform/servicemanagement/XdgLoginItems.h"

#include "platform/fs/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform::servicemanagement {

namespace {

// A file of exactly 65536 bytes is still read; a larger one is treated as if it could not be read.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

// The 6 is the length of ".plist": "a.b.plist" becomes "a.b.desktop". A name without that ending
// just gets ".desktop" added.
QString desktopName(const QString& plistName) {
    QString name = plistName;
    if (name.endsWith(QLatin1String(".plist")))
        name.chop(6);
    return name + QStringLiteral(".desktop");
}

std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes)
        return std::nullopt;
    return file.readAll();
}

// The value of `key` in the [Desktop Entry] group, or nothing.
std::optional<QString> entryValue(const QString& text, const QString& key) {
    bool inMainGroup = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Every group header sets the flag again, so a key of the same name in a later group,
            // such as a desktop action, is not taken for the entry's own.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // The first match wins. Spaces around the key and the value are dropped, so "Hidden =
        // true" reads as "true".
        if (equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

// A path as one argument of an Exec line: quoted, with the characters the format reserves escaped.
QString execArgument(const QString& path) {
    QString escaped;
    for (const QChar c : path) {
        // Inside the quotes a backslash protects these four characters. A percent sign starts a
        // field code in an Exec line, so it is doubled instead: /opt/50%/$x becomes
        // "/opt/50%%/\$x".
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            escaped += QLatin1Char('%');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

ServiceError notRegistered() {
    return {errorDomain::serviceManagement, errorCode::jobNotFound,
            QStringLiteral("The login item is not registered.")};
}

} // namespace

XdgLoginItems::XdgLoginItems(QString bundlePath, QString bundleIdentifier, QString autostartDir)
    : bundlePath_(std::move(bundlePath)), bundleIdentifier_(std::move(bundleIdentifier)),
      autostartDir_(std::move(autostartDir)) {}

QString XdgLoginItems::entryPath(const ServiceId& service) const {
    const QString name = service.kind == ServiceKind::MainApp ? bundleIdentifier_ + QStringLiteral(".desktop")
                                                              : desktopName(service.plistName);
    return autostartDir_ + QLatin1Char('/') + name;
}

QString XdgLoginItems::templatePath(const ServiceId& service) const {
    // The application's own item is written from the agent's template: both start the application.
    const QString name = service.kind == ServiceKind::MainApp ? QStringLiteral("app.brenmoralix.app.desktop")
                                                              : desktopName(service.plistName);
    return bundlePath_ + QStringLiteral("/Contents/Library/LaunchAgents/") + name;
}

// The program is named after the bundle without its last suffix: /opt/Foo.app gives
// /opt/Foo.app/Contents/MacOS/Foo. The bundle path must not end in a slash, or the base name would
// be empty.
QString XdgLoginItems::executablePath() const {
    return bundlePath_ + QStringLiteral("/Contents/MacOS/") + QFileInfo(bundlePath_).completeBaseName();
}

ServiceStatus XdgLoginItems::status(const ServiceId& service) const {
    if (service.kind == ServiceKind::Daemon)
        return ServiceStatus::NotFound;
    // An agent needs its template in the bundle before it can be registered, so a missing one is
    // reported even if an old entry is still in the autostart folder.
    if (service.kind == ServiceKind::Agent && !QFileInfo::exists(templatePath(service)))
        return ServiceStatus::NotFound;
    const std::optional<QByteArray> entry = readSmallFile(entryPath(service));
    if (!entry)
        return ServiceStatus::NotRegistered;
    const QString text = QString::fromUtf8(*entry);
    // A missing key gives an empty optional, which equals neither string, so an entry without
    // these two keys counts as enabled.
    const bool hidden = entryValue(text, QStringLiteral("Hidden")) == QStringLiteral("true");
    const bool disabled = entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled")) == QStringLiteral("false");
    return hidden || disabled ? ServiceStatus::NotRegistered : ServiceStatus::Enabled;
}

std::optional<ServiceError> XdgLoginItems::registerService(const ServiceId& service) const {
    if (service.kind == ServiceKind::Daemon)
        return ServiceError{errorDomain::serviceManagement, errorCode::jobPlistNotFound,
                            QStringLiteral("A daemon is not a login item.")};
    const std::optional<QByteArray> source = readSmallFile(templatePath(service));
    if (!source)
        return ServiceError{errorDomain::serviceManagement, errorCode::jobPlistNotFound,
                            QStringLiteral("The login item %1 is missing from the application bundle.")
                                .arg(QFileInfo(templatePath(service)).fileName())};
    // The template names the program and its icon relative to the bundle; the entry names this
    // bundle's copies.
    QStringList lines;
    // The whole Exec value is replaced, so arguments in the template are not carried over. An icon
    // path is put under the bundle, with backslashes doubled because the format treats them as
    // escapes. Dropping the two switch-off keys means that a new registration turns on an entry
    // the user had disabled.
    for (const QString& line : QString::fromUtf8(*source).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Exec=")))
            lines << QStringLiteral("Exec=") + execArgument(executablePath());
        else if (line.startsWith(QLatin1String("Icon=")))
            lines << QStringLiteral("Icon=") + QString(bundlePath_ + QLatin1Char('/') + line.mid(5))
                                                   .replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        else if (!line.startsWith(QLatin1String("Hidden=")) &&
                 !line.startsWith(QLatin1String("X-GNOME-Autostart-enabled=")))
            lines << line;
    }
    // The folder must exist before the entry can be written into it. The code 13 is EACCES and is
    // used whatever the reason for the failure.
    if (!paths::ensureDir(autostartDir_))
        return ServiceError{errorDomain::posix, 13, QStringLiteral("Cannot create %1").arg(autostartDir_)};
    // Writing atomically keeps a desktop session from reading a half-written entry. Registering
    // again simply rewrites the file.
    const fs::WriteResult written =
        fs::writeAtomically(entryPath(service), lines.join(QLatin1Char('\n')).toUtf8(), 0644);
    if (!written)
        return ServiceError{errorDomain::posix, 5, written.error};
    return std::nullopt;
}

std::optional<ServiceError> XdgLoginItems::unregisterService(const ServiceId& service) const {
    if (service.kind == ServiceKind::Daemon)
        return notRegistered();
    const QString path = entryPath(service);
    // Only the file's existence counts here, not its status: an entry that was switched off
    // reports as not registered, yet it can still be removed.
    if (!QFileInfo::exists(path))
        return notRegistered();
    if (!QFile::remove(path))
        return ServiceError{errorDomain::posix, 13, QStringLiteral("Cannot remove %1").arg(path)};
    return std::nullopt;
}

} // namespace platform::servicemanagement
