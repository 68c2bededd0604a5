#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::paths {
namespace {

bool isRoot() {
    return ::geteuid() == 0;
}

QString under(const QString& base, const QString& relative) {
    return QDir::cleanPath(base + QLatin1Char('/') + relative);
}

QString xdg(const char* variable, const QString& fallbackUnderHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return under(QDir::homePath(), fallbackUnderHome);
}

// A folder of this user's alone: a real folder (not a link), owned by the user, open to nobody else.
bool isPrivateFolder(const QByteArray& path) {
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 07777) == 0700;
}

// `path` made private when missing (whatever the umask), and used only when it is private.
bool claimPrivateFolder(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) == 0)
        ::chmod(encoded.constData(), 0700);
    return isPrivateFolder(encoded);
}

// Without XDG_RUNTIME_DIR, the shared temporary folder's "brenmoralix-<uid>" serves only while it is
// this user's own private folder: one another user made there first, or a link, would let them stop
// the application or take its sockets (the sign-in's answer among them). Then a folder under the
// user's home, where nobody else can make one, serves instead.
QString userRuntimeBase() {
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return under(value, QStringLiteral("brenmoralix"));
    const QString shared = under(QDir::tempPath(), QStringLiteral("brenmoralix-%1").arg(::getuid()));
    if (claimPrivateFolder(shared))
        return shared;
    const QString own = under(xdg("XDG_STATE_HOME", QStringLiteral(".local/state")), QStringLiteral("brenmoralix/run"));
    QDir().mkpath(QFileInfo(own).path());
    if (!claimPrivateFolder(own))
        ::chmod(QFile::encodeName(own).constData(), 0700);
    return own;
}

// The service running as a plain user (development, the main job without BRX_ROOT) keeps its
// folders beside the user's, apart from them.
QString serviceAsUserBase() {
    return under(xdg("XDG_STATE_HOME", QStringLiteral(".local/state")), QStringLiteral("brenmoralix/service"));
}

} // namespace

QString root() {
    const QString value = qEnvironmentVariable("BRX_ROOT");
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
}

QString extraTrustedCertificatesDir() {
    const QString r = root();
    return r.isEmpty() ? QString() : under(r, "etc/ssl/certs");
}

QString preferencesDir(Domain domain) {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, domain == Domain::Service ? "service/Preferences" : "user/Preferences");
    if (domain == Domain::Service)
        return isRoot() ? QStringLiteral("/var/lib/brenmoralix/Preferences")
                        : under(serviceAsUserBase(), "Preferences");
    return under(xdg("XDG_CONFIG_HOME", QStringLiteral(".config")), QStringLiteral("brenmoralix"));
}

QString applicationSupportDir(Domain domain) {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, domain == Domain::Service ? "service/Application Support" : "user/Application Support");
    if (domain == Domain::Service)
        return isRoot() ? QStringLiteral("/var/lib/brenmoralix/Application Support")
                        : under(serviceAsUserBase(), "Application Support");
    return xdg("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString logsDir(Domain domain) {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, domain == Domain::Service ? "service/Logs" : "user/Logs");
    if (domain == Domain::Service)
        return isRoot() ? QStringLiteral("/var/log") : under(serviceAsUserBase(), "Logs");
    return under(xdg("XDG_STATE_HOME", QStringLiteral(".local/state")), QStringLiteral("brenmoralix/Logs"));
}

QString runtimeDir(Domain domain) {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, domain == Domain::Service ? "run" : "user/run");
    if (domain == Domain::Service && isRoot())
        return QStringLiteral("/run/brenmoralix");
    if (domain == Domain::Service && QDir(QStringLiteral("/run/brenmoralix")).exists())
        return QStringLiteral("/run/brenmoralix"); // a client of a service that runs as root
    return userRuntimeBase();
}

QString machineDescriptionFile() {
    return under(runtimeDir(Domain::Service), QStringLiteral("machine"));
}

QString homeDir(Domain domain) {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, domain == Domain::Service ? "service" : "user");
    if (domain == Domain::Service && isRoot())
        return QStringLiteral("/root");
    return QDir::homePath();
}

QString temporaryDir() {
    const QString r = root();
    return r.isEmpty() ? QDir::tempPath() : under(r, "tmp");
}

QString simulatedMacSocket() {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, "run/simmac.sock");
    const QString value = qEnvironmentVariable("BRX_SIMMAC_SOCKET");
    if (QDir::isAbsolutePath(value))
        return value;
    // A system install runs the simulated Mac as a unit of its own, for every user.
    const QString system = QStringLiteral("/run/brenmoralix-simmac/simmac.sock");
    return QFileInfo::exists(system) ? system : under(userRuntimeBase(), "simmac.sock");
}

QString simulatedUsersDir() {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, "simmac/Users");
    return under(xdg("XDG_STATE_HOME", QStringLiteral(".local/state")), QStringLiteral("brenmoralix/simmac/Users"));
}

QString cloudDir() {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, "cloud");
    return under(xdg("XDG_DATA_HOME", QStringLiteral(".local/share")), QStringLiteral("brenmoralix/cloud"));
}

QString discoveryRegistryDir() {
    const QString value = qEnvironmentVariable("BRX_DISCOVERY_DIR");
    if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return under(runtimeDir(Domain::User), "discovery");
}

QString autostartDir() {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, "user/.config/autostart");
    return under(xdg("XDG_CONFIG_HOME", QStringLiteral(".config")), QStringLiteral("autostart"));
}

QString simulatedServiceManagerDir() {
    const QString r = root();
    if (!r.isEmpty())
        return under(r, "system/launchd");
    return under(xdg("XDG_STATE_HOME", QStringLiteral(".local/state")), QStringLiteral("brenmoralix/launchd"));
}

bool ensureDir(const QString& path) {
    return QDir().mkpath(path);
}

} // namespace platform::paths
