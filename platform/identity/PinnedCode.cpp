/*
 * Holds code by an open descriptor of its folder and reaches files relative to that descriptor, so
 * renaming the folder does not change what is read. The factories open the folder and hand it to a
 * shared owner; openBeneath, identityOf and folderIdentity then work from it. walkBeneath is
 * separate: it lists a tree under any folder descriptor, within limits, and reports why it ended.
 */
#include "platform/identity/PinnedCode.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::identity {
namespace {

QString openFailureText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The last shared owner closes the descriptor. A negative value is kept but not closed.
std::shared_ptr<const int> heldDescriptor(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* held) {
        if (*held >= 0)
            ::close(*held);
        delete held;
    });
}

// O_NOFOLLOW refuses a symbolic link only as the last component of `path`; links in the folders
// above it are still followed.
int openCodeFolder(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

std::optional<PinnedCode> PinnedCode::open(const QString& path, CodeKind kind, QString* error) {
    if (kind == CodeKind::Bundle)
        return openBundle(path, {}, error);
    // For an executable the folder held is the one that contains it: "/opt/x/tool" opens "/opt/x"
    // and keeps "tool" as the name.
    const QFileInfo info(path);
    const int folder = openCodeFolder(info.path());
    if (folder < 0) {
        if (error)
            *error = QStringLiteral("cannot open the folder of %1: %2").arg(path, openFailureText());
        return std::nullopt;
    }
    return PinnedCode(heldDescriptor(folder), kind, info.fileName(), path);
}

std::optional<PinnedCode> PinnedCode::openBundle(const QString& bundlePath, const QString& executable, QString* error) {
    const int folder = openCodeFolder(bundlePath);
    if (folder < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(bundlePath, openFailureText());
        return std::nullopt;
    }
    return PinnedCode(heldDescriptor(folder), CodeKind::Bundle, executable, bundlePath);
}

PinnedCode PinnedCode::adopt(int folderFd, CodeKind kind, QString executable, QString name) {
    return PinnedCode(heldDescriptor(folderFd), kind, std::move(executable), std::move(name));
}

int PinnedCode::folder() const {
    return *folder_;
}

// Opens one component at a time, each relative to the one before, so no folder on the way may be a
// symbolic link. "Contents/a/b" opens "Contents" and "a" as O_PATH folders and "b" with `flags`.
// The caller owns the returned descriptor; on failure it is -1 with errno set.
int PinnedCode::openBeneath(const QString& relative, int flags) const {
    const QStringList parts = relative.split(QLatin1Char('/'));
    int current = *folder_;
    for (qsizetype index = 0; index < parts.size(); ++index) {
        const QString& part = parts.at(index);
        // Splitting an empty string gives one empty part, so an empty path ends here too, as do
        // "/a" and "a//b". Refusing ".." keeps the walk beneath the folder.
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..")) {
            if (current != *folder_)
                ::close(current);
            errno = EINVAL;
            return -1;
        }
        const bool last = index == parts.size() - 1;
        const int next =
            ::openat(current, QFile::encodeName(part).constData(),
                     last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // close may overwrite errno, so the result of openat is saved across it. The held folder
        // itself must stay open for later calls.
        const int saved = errno;
        if (current != *folder_)
            ::close(current);
        errno = saved;
        if (next < 0)
            return -1;
        current = next;
    }
    return current;
}

std::optional<FileIdentity> PinnedCode::identityOf(const QString& relative) const {
    // O_PATH needs no read permission on the file. Combined with O_NOFOLLOW it opens a final
    // symbolic link itself, so the identity is then the link's and not its target's.
    const int fd = openBeneath(relative, O_PATH);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    return known ? std::optional(FileIdentity::of(info)) : std::nullopt;
}

std::optional<FileIdentity> PinnedCode::folderIdentity() const {
    struct stat info {};
    if (::fstat(*folder_, &info) != 0)
        return std::nullopt;
    return FileIdentity::of(info);
}

// Relative to the held folder: an executable "tool" has its signature beside it in "tool.codesig".
QString PinnedCode::signatureFile() const {
    return kind_ == CodeKind::Bundle ? QStringLiteral("Contents/_CodeSignature/CodeResources")
                                     : executable_ + QStringLiteral(".codesig");
}

QString PinnedCode::sealedRoot() const {
    return kind_ == CodeKind::Bundle ? QStringLiteral("Contents") : QStringLiteral(".");
}

// Walks depth first with a stack of open folders instead of recursion. `visit` sees each entry
// before its folder is entered and ends the walk by returning false; `descend` only skips a
// folder's contents, and when empty lets all folders be entered. `root` stays open and remains the
// caller's.
WalkEnd walkBeneath(int root, const WalkLimits& limits, const std::function<bool(const WalkEntry&)>& visit,
                    const std::function<bool(const WalkEntry&)>& descend) {
    struct Level {
        DIR* dir;
        QString prefix;
    };
    std::vector<Level> levels;
    const auto closeAll = [&levels] {
        for (const Level& level : levels)
            ::closedir(level.dir);
        levels.clear();
    };
    const auto enter = [&levels](int fd, QString prefix) {
        // On success fdopendir takes over the descriptor and closedir will close it; on failure it
        // must be closed here.
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        levels.push_back(Level{dir, std::move(prefix)});
        return true;
    };
    // Opening "." anew gives the walk its own read position, which a duplicated descriptor would
    // share with `root`.
    if (!enter(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), QString()))
        return WalkEnd::Unreadable;
    qint64 entries = 0;
    while (!levels.empty()) {
        Level& level = levels.back();
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be cleared first.
        errno = 0;
        const dirent* found = ::readdir(level.dir);
        if (!found) {
            const bool failed = errno != 0;
            ::closedir(level.dir);
            levels.pop_back();
            if (failed) {
                closeAll();
                return WalkEnd::Unreadable;
            }
            continue;
        }
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Files, links and folders all count. With maxEntries 3 the fourth entry ends the walk
        // before it is visited.
        if (++entries > limits.maxEntries) {
            closeAll();
            return WalkEnd::TooMany;
        }
        const int parent = ::dirfd(level.dir);
        struct stat info {};
        if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            closeAll();
            return WalkEnd::Unreadable;
        }
        const QString relative = level.prefix + QFile::decodeName(name);
        const WalkEntry entry{relative, parent, name, info};
        if (!visit(entry)) {
            closeAll();
            return WalkEnd::Stopped;
        }
        if (!S_ISDIR(info.st_mode) || (descend && !descend(entry)))
            continue;
        // `levels` includes the root. With maxDepth 2, folders one and two levels down are
        // entered, and one found at the third level ends the walk, after it was visited.
        if (static_cast<int>(levels.size()) > limits.maxDepth) {
            closeAll();
            return WalkEnd::TooDeep;
        }
        // Entering may grow the vector and invalidate `level`, which is not used after this.
        // O_NOFOLLOW makes the open fail if the folder became a symbolic link since fstatat.
        if (!enter(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                   relative + QLatin1Char('/'))) {
            closeAll();
            return WalkEnd::Unreadable;
        }
    }
    return WalkEnd::Done;
}

} // namespace platform::identity
