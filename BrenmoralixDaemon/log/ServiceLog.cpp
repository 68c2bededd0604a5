#include "BrenmoralixDaemon/log/ServiceLog.h"

#include "platform/fs/WriteAll.h"
#include "platform/paths/Paths.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kLogFileName = QStringLiteral("daemon.log");

// A folder we may keep a private file in: a real folder (not a link) that we own and that nobody
// else may add to, rename in or remove from.
bool isTrustedDirectory(const QByteArray& path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Appends all of `bytes` to `fd` or none of it: what a write the disk could not take left of it is
// cut off again. False, with errno set, when nothing was added.
bool appendWhole(int fd, const QByteArray& bytes) {
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    if (platform::fs::writeAll(fd, bytes))
        return true;
    const int error = errno;
    if (sized)
        (void)::ftruncate(fd, before.st_size);
    errno = error;
    return false;
}

// The one log that takes the platform's errors, and the handler that was in place before it.
std::mutex platformErrorsMutex;
ServiceLog* platformErrorsLog = nullptr;
QtMessageHandler previousHandler = nullptr;

// The log echoes each line to standard output itself: a line it takes is not written twice.
void forwardPlatformError(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && context.category &&
        std::strncmp(context.category, "app.brenmoralix.", 16) == 0) {
        const std::lock_guard lock(platformErrorsMutex);
        if (platformErrorsLog) {
            platformErrorsLog->logEvent(QStringLiteral("[%1] %2").arg(QLatin1String(context.category), message));
            return;
        }
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

ServiceLog::ServiceLog(platform::Scheduler& scheduler) : ServiceLog(scheduler, Options{}) {}

ServiceLog::ServiceLog(platform::Scheduler& scheduler, Options options)
    : scheduler_(scheduler), directory_(options.directory.isEmpty() ? defaultDirectory() : options.directory),
      fallbackDirectory_(options.fallbackDirectory.isEmpty() ? defaultFallbackDirectory() : options.fallbackDirectory),
      maxFileBytes_(options.maxFileBytes), echo_(options.echo ? options.echo : stdout) {
    // Every line is flushed as it is written, so standard output gains nothing from a buffer, which
    // it would otherwise allocate at its first line and keep for the life of the service.
    if (!options.echo)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
}

QString ServiceLog::defaultDirectory() {
    return QDir::cleanPath(platform::paths::logsDir(platform::paths::Domain::Service) + QStringLiteral("/Brenmoralix"));
}

QString ServiceLog::defaultFallbackDirectory() {
    return QDir::cleanPath(platform::paths::applicationSupportDir(platform::paths::Domain::Service) +
                           QStringLiteral("/Brenmoralix/Logs"));
}

QString ServiceLog::filePath() const {
    return directory_ + QLatin1Char('/') + kLogFileName;
}

QString ServiceLog::rotatedFilePath() const {
    return filePath() + QStringLiteral(".1");
}

QString ServiceLog::timestamp(platform::WallTime time) {
    const auto msecs = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString ServiceLog::formatLine(platform::WallTime time, const QString& message) {
    return QLatin1Char('[') + timestamp(time) + QStringLiteral("] ") + message + QLatin1Char('\n');
}

void ServiceLog::logEvent(const QString& message) {
    const QByteArray line = formatLine(scheduler_.wallNow(), message).toUtf8();
    const std::lock_guard lock(mutex_);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), echo_);
    std::fflush(echo_);
    appendToFile(line);
}

bool ServiceLog::ensureTrustedDirectory(const QString& directory) {
    const QByteArray path = QFile::encodeName(directory);
    if (::mkdir(path.constData(), 0700) != 0 && errno == ENOENT) {
        // Parents are ordinary folders; only the log's own folder is made private.
        const QString parent = QFileInfo(directory).absolutePath();
        if (!platform::paths::ensureDir(parent))
            return false;
        ::mkdir(path.constData(), 0700);
    }
    return isTrustedDirectory(path);
}

ServiceLog::~ServiceLog() {
    if (takesPlatformErrors_) {
        const std::lock_guard lock(platformErrorsMutex);
        platformErrorsLog = nullptr;
    }
    if (file_ >= 0)
        ::close(file_);
}

void ServiceLog::takePlatformErrors() {
    const std::lock_guard lock(platformErrorsMutex);
    if (!platformErrorsLog && !takesPlatformErrors_) {
        const QtMessageHandler previous = qInstallMessageHandler(forwardPlatformError);
        if (previous != forwardPlatformError)
            previousHandler = previous;
    }
    platformErrorsLog = this;
    takesPlatformErrors_ = true;
}

void ServiceLog::lose(int error) {
    ++lostLines_;
    lostError_ = error;
}

void ServiceLog::writeLine(int fd, const QByteArray& line) {
    QByteArray bytes;
    if (lostLines_ > 0)
        bytes = formatLine(scheduler_.wallNow(), QStringLiteral("%1 line(s) of this log could not be written (%2).")
                                                     .arg(lostLines_)
                                                     .arg(QString::fromLocal8Bit(std::strerror(lostError_))))
                    .toUtf8();
    bytes += line;
    if (appendWhole(fd, bytes)) {
        lostLines_ = 0;
        return;
    }
    lose(errno);
}

bool ServiceLog::appendToOpenFile(const QByteArray& line) {
    if (file_ < 0)
        return false;
    // The file stays open between lines; the path must still name it (a log rotated or removed by
    // someone else, or anything put in its place, is opened again through every check below).
    struct stat named {};
    const bool same = ::lstat(openPath_.constData(), &named) == 0 && S_ISREG(named.st_mode) &&
                      named.st_dev == openDevice_ && named.st_ino == openInode_;
    if (same && !(maxFileBytes_ > 0 && named.st_size > 0 && named.st_size + line.size() > maxFileBytes_)) {
        writeLine(file_, line);
        return true;
    }
    if (same)
        ::rename(openPath_.constData(), openPath_ + ".1");
    ::close(file_);
    file_ = -1;
    return false;
}

void ServiceLog::appendToFile(const QByteArray& line) {
    if (!onFallback_ && appendToOpenFile(line))
        return;
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    QString directory = directory_;
    const bool trusted = ensureTrustedDirectory(directory_);
    if (!trusted) {
        // Not silently: whoever watches the service hears once where its log went, and why.
        if (!onFallback_) {
            const QByteArray notice =
                formatLine(scheduler_.wallNow(),
                           QStringLiteral("The log folder %1 is not the service's alone (another user owns it or "
                                          "may write into it); the log goes to %2 instead.")
                               .arg(directory_, fallbackDirectory_))
                    .toUtf8();
            std::fwrite(notice.constData(), 1, static_cast<size_t>(notice.size()), echo_);
            std::fflush(echo_);
        }
        onFallback_ = true;
        directory = fallbackDirectory_;
        if (!ensureTrustedDirectory(directory))
            return lose(errno);
    } else {
        onFallback_ = false;
    }
    const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + kLogFileName);

    struct stat current {};
    if (maxFileBytes_ > 0 && ::lstat(path.constData(), &current) == 0 && S_ISREG(current.st_mode) &&
        current.st_size > 0 && current.st_size + line.size() > maxFileBytes_) {
        ::rename(path.constData(), path + ".1");
    }

    // Created private in one step; never through a link another user may have left in its place.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return lose(errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
        ::close(fd);
        return lose(EPERM);
    }
    writeLine(fd, line);
    if (onFallback_) {
        // Opened again for each line, so that the log goes back as soon as its folder is private.
        ::close(fd);
        return;
    }
    file_ = fd;
    openPath_ = path;
    openDevice_ = opened.st_dev;
    openInode_ = opened.st_ino;
}
