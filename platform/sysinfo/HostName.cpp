/*
 * Finds the name to show for this computer and caches it. The lookup takes the first non-empty
 * PRETTY_HOSTNAME in the machine-info file and falls back to the network host name when the file
 * cannot be opened or gives none. RecentHostDisplayName wraps such a lookup and repeats it by the
 * clock's monotonic time.
 */
#include "platform/sysinfo/HostName.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QSysInfo>

#include <utility>

namespace platform {
namespace {

// One value of an environment-style file: bare, or in single or double quotes (a backslash in
// double quotes takes the next character as it is).
QString unquoted(const QString& raw) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (raw.size() >= 2 && raw.front() == QLatin1Char('\'') && raw.back() == QLatin1Char('\''))
        return raw.mid(1, raw.size() - 2);
    if (raw.size() < 2 || raw.front() != QLatin1Char('"') || raw.back() != QLatin1Char('"'))
        return raw;
    QString value;
    const QString inner = raw.mid(1, raw.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        // Skipping the backslash adds the next character untouched, so \" becomes a plain quote. A
        // backslash at the very end has nothing to escape and is kept.
        if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size())
            ++i;
        value += inner[i];
    }
    return value;
}

} // namespace

std::optional<QString> hostDisplayName(const QString& machineInfoPath, const QString& networkHostName) {
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        // The file is small; anything larger is not a machine-info file.
        for (const QByteArray& line : file.read(64 * 1024).split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            if (!text.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
                continue;
            // sizeof counts the closing zero byte, hence the minus one. An empty value lets the
            // search go on to later lines.
            const QString name = unquoted(text.mid(int(sizeof("PRETTY_HOSTNAME=")) - 1).trimmed()).trimmed();
            if (!name.isEmpty())
                return name;
        }
    }
    const QString host = networkHostName.trimmed();
    return host.isEmpty() ? std::nullopt : std::optional<QString>(host);
}

std::optional<QString> hostDisplayName() {
    const QString root = paths::root();
    const QString machineInfo =
        root.isEmpty() ? QStringLiteral("/etc/machine-info") : root + QStringLiteral("/etc/machine-info");
    return hostDisplayName(machineInfo, QSysInfo::machineHostName());
}

RecentHostDisplayName::RecentHostDisplayName(Scheduler& clock, Read read, Duration maxAge)
    : clock_(clock), read_(std::move(read)), maxAge_(maxAge) {}

std::optional<QString> RecentHostDisplayName::operator()() {
    const MonotonicTime now = clock_.monotonicNow();
    // The test is on readAt_, not name_, so a lookup that found no name is also kept for maxAge_.
    if (!readAt_ || now - *readAt_ >= maxAge_) {
        name_ = read_();
        readAt_ = now;
    }
    return name_;
}

} // namespace platform
