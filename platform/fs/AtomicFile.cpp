/*
 * Writes, sets aside and reads whole files by path, keeping no state between calls.
 * writeAtomically finishes a temporary file before renaming it over the target, so a failure up to
 * that rename leaves the old file as it was. moveAside tries one candidate name after another and
 * depends on renameWithoutReplacing leaving EEXIST in errno to tell a taken name from a real
 * failure. readRegularFile opens first and then judges the open descriptor, not the path.
 */
#include "platform/fs/AtomicFile.h"

#include "platform/fs/WriteAll.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {
namespace {

QString systemError(const QString& what, const QString& path, int error) {
    // The three texts go into one arg() call, which fills the places in a single pass: a "%1"
    // inside a path stays as it is instead of being replaced by a later argument.
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
}

// Retries calls that a signal interrupted.
template <typename Call> auto retryOnInterrupt(Call call) {
    decltype(call()) result;
    // Fits only calls that return -1 and set errno. Any other error ends the loop at once, with
    // errno still there for the caller.
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Makes the rename itself durable: without it a crash may bring back the folder entry of the old file.
bool syncFolder(const QByteArray& folder) {
    const int fd = retryOnInterrupt([&] { return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// rename() that fails with EEXIST instead of replacing an existing target.
int renameWithoutReplacing(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean that the flag or the call is not supported here. Any other, EEXIST
    // included, goes back to the caller, since the fallback would not help.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without the flag: a hard link fails on an existing target just the same.
    if (::link(from.constData(), to.constData()) != 0)
        return -1;
    ::unlink(from.constData());
    return 0;
}

} // namespace

WriteResult writeAtomically(const QString& path, const QByteArray& contents, mode_t mode) {
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // A hidden name beside the target, so the rename never crosses file systems.
    QByteArray temporary = folder + "/." + QFile::encodeName(info.fileName()) + ".tmp-XXXXXX";

    // mkostemp() writes the name it chose over the X's in the buffer, so from here on `temporary`
    // names the real file for the rename and the clean-up.
    const int fd = retryOnInterrupt([&] { return ::mkostemp(temporary.data(), O_CLOEXEC); });
    if (fd < 0)
        return {false, systemError(QStringLiteral("Cannot create a temporary file in"), info.absolutePath(), errno)};

    auto fail = [&](const QString& what) {
        // Saved first, because unlink() may set errno itself and the message would then give the
        // wrong reason.
        const int error = errno;
        ::unlink(temporary.constData());
        return WriteResult{false, systemError(what, path, error)};
    };
    // mkostemp() creates the file for its owner only, and fchmod() is not subject to the umask.
    // The mask keeps the permission bits and drops file type bits, so a mode taken from stat()
    // works too.
    if (::fchmod(fd, mode & 07777) != 0) {
        ::close(fd);
        return fail(QStringLiteral("Cannot set the permissions of the new"));
    }
    if (!writeAll(fd, contents)) {
        ::close(fd);
        return fail(QStringLiteral("Cannot write"));
    }
    // Must come before the rename: otherwise a power cut could leave the target's name on a file
    // whose data never reached the disk.
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail(QStringLiteral("Cannot flush"));
    }
    // close() may still report a failed write, so the old file is replaced only after it succeeds.
    if (::close(fd) != 0)
        return fail(QStringLiteral("Cannot close"));
    if (::rename(temporary.constData(), target.constData()) != 0)
        return fail(QStringLiteral("Cannot replace"));
    if (!syncFolder(folder)) {
        // The new content is in place; only its durability across a power cut is in doubt.
        return {false, systemError(QStringLiteral("Cannot flush the folder of"), path, errno)};
    }
    return {true, {}};
}

MoveAsideResult moveAside(const QString& path, WallTime now, const QString& why) {
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QByteArray from = QFile::encodeName(path);
    const QString base = path + QLatin1Char('.') + why + QLatin1Char('-') + stamp;
    // The stamp counts whole seconds, so two copies made within one second collide: the first gets
    // the plain name, the second "-2", and so on up to "-999" before giving up.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const QString candidate = attempt == 1 ? base : base + QStringLiteral("-%1").arg(attempt);
        if (renameWithoutReplacing(from, QFile::encodeName(candidate)) == 0)
            return {candidate, {}};
        if (errno != EEXIST)
            return {std::nullopt, systemError(QStringLiteral("Cannot move aside"), path, errno)};
    }
    return {std::nullopt, QStringLiteral("Cannot move aside %1: too many earlier copies").arg(path)};
}

ReadResult readRegularFile(const QString& path, qint64 maxBytes) {
    ReadResult result;
    const QByteArray encoded = QFile::encodeName(path);
    // O_NOFOLLOW makes a link as the last part of the path fail with ELOOP, and O_NONBLOCK lets a
    // pipe without a writer open at once, so that the type check below can turn it down.
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            result.status = ReadResult::Status::Missing;
        } else if (error == ELOOP) {
            result.status = ReadResult::Status::NotRegular;
            result.error = QStringLiteral("%1 is a link").arg(path);
        } else {
            // The status stays at its default, Failed, as it does when a read fails further down.
            result.error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        }
        return result;
    }
    struct stat info {};
    // Asked of the descriptor, so the file checked is the file read even if the path is given to
    // another one meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.status = ReadResult::Status::NotRegular;
        result.error = QStringLiteral("%1 is not a regular file").arg(path);
        return result;
    }
    if (info.st_size > maxBytes) {
        ::close(fd);
        result.status = ReadResult::Status::TooLarge;
        result.error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return result;
    }
    result.contents.resize(static_cast<qsizetype>(info.st_size));
    qsizetype done = 0;
    for (;;) {
        // A full buffer does not prove the end of the file; only a read of 0 bytes does. With 10
        // bytes and a bound of 100, the buffer grows from 10 to 100, the next read returns 0 and
        // the truncation below brings it back to 10. A file that reports size 0 is read the same
        // way.
        if (done == result.contents.size()) {
            if (done >= maxBytes)
                break;
            // The file grew since fstat: take what there is, up to the bound.
            result.contents.resize(std::min<qsizetype>(done + 4096, static_cast<qsizetype>(maxBytes)));
        }
        const ssize_t n =
            ::read(fd, result.contents.data() + done, static_cast<std::size_t>(result.contents.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        done += n;
    }
    ::close(fd);
    result.contents.truncate(done);
    result.status = ReadResult::Status::Read;
    return result;
}

} // namespace platform::fs
