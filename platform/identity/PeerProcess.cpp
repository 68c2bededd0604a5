#include "platform/identity/PeerProcess.h"

#include <QFile>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::identity {
namespace {

// Older C library headers do not name it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

PeerProcess::PeerProcess(pid_t pid, uid_t uid, gid_t gid, int pidFd) : pid_(pid), uid_(uid), gid_(gid), pidFd_(pidFd) {}

PeerProcess::~PeerProcess() {
    if (pidFd_ >= 0)
        ::close(pidFd_);
}

std::shared_ptr<PeerProcess> PeerProcess::fromSocket(int socketFd, QString* error) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        if (error)
            *error = QStringLiteral("no peer credentials: %1").arg(errnoText());
        return nullptr;
    }
    // The kernel's own handle on the peer process, taken at connect time: it can never name
    // another process, whatever happens to the id.
    int pidFd = -1;
    socklen_t pidFdLength = sizeof pidFd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidFd, &pidFdLength) != 0)
        pidFd = -1;
    if (pidFd < 0) {
        // Older kernels: pin by id now; executablePath() confirms the process still lives after
        // reading, so an id reused before this point is the only gap left.
        pidFd = openPidFd(credentials.pid);
        if (pidFd < 0) {
            if (error)
                *error = QStringLiteral("peer process %1 is gone: %2").arg(credentials.pid).arg(errnoText());
            return nullptr;
        }
    }
    return std::shared_ptr<PeerProcess>(new PeerProcess(credentials.pid, credentials.uid, credentials.gid, pidFd));
}

std::shared_ptr<PeerProcess> PeerProcess::self() {
    return std::shared_ptr<PeerProcess>(new PeerProcess(::getpid(), ::geteuid(), ::getegid(), openPidFd(::getpid())));
}

bool PeerProcess::isAlive() const {
    if (pidFd_ < 0)
        return false;
    if (::syscall(SYS_pidfd_send_signal, pidFd_, 0, nullptr, 0) == 0)
        return true;
    return errno == EPERM; // alive, but not ours to signal
}

std::optional<QString> PeerProcess::executablePath(QString* error) const {
    const auto failWith = [error](const QString& text) -> std::optional<QString> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid_) + "/exe";
    char buffer[4096];
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return failWith(QStringLiteral("cannot read the executable of process %1: %2").arg(pid_).arg(errnoText()));
    const QByteArray target(buffer, length);
    // The running image, whatever has become of the path since.
    struct stat image {};
    const bool haveImage = ::stat(link.constData(), &image) == 0;
    if (!isAlive())
        return failWith(QStringLiteral("process %1 ended while it was checked").arg(pid_));
    if (!haveImage)
        return failWith(QStringLiteral("cannot read the executable of process %1").arg(pid_));
    // The file at the path must still be the image that runs: a deleted or replaced executable
    // says nothing about the code in the process.
    struct stat onDisk {};
    if (::stat(target.constData(), &onDisk) != 0 || onDisk.st_dev != image.st_dev || onDisk.st_ino != image.st_ino)
        return failWith(QStringLiteral("the executable of process %1 was replaced or removed: %2")
                            .arg(pid_)
                            .arg(QFile::decodeName(target)));
    return QFile::decodeName(target);
}

PeerCheck checkPeer(const PeerProcess& peer, const PeerRequirement& requirement) {
    PeerCheck check;
    QString failure;
    const std::optional<QString> executable = peer.executablePath(&failure);
    if (!executable) {
        check.step = PeerCheck::Step::ExecutablePath;
        check.detail = failure;
        return check;
    }
    check.executablePath = *executable;
    if (requirement.kind == CodeKind::Bundle) {
        const std::optional<QString> bundle = enclosingBundle(*executable);
        // The executable must lie inside what the bundle's signature seals (its Contents folder).
        if (!bundle || !executable->startsWith(*bundle + QStringLiteral("/Contents/"))) {
            check.step = PeerCheck::Step::EnclosingBundle;
            check.detail = QStringLiteral("no application bundle encloses %1").arg(*executable);
            return check;
        }
        check.codePath = *bundle;
    } else {
        check.codePath = *executable;
    }
    check.signature = checkStaticCode(check.codePath, requirement.kind, requirement.requirement, requirement.anchor);
    if (!check.signature.ok()) {
        check.step = PeerCheck::Step::StaticCode;
        check.detail = QStringLiteral("%1: %2").arg(check.codePath, check.signature.detail);
        return check;
    }
    // The verdict is about the pinned process only while it still runs.
    if (!peer.isAlive()) {
        check.step = PeerCheck::Step::ExecutablePath;
        check.detail = QStringLiteral("process %1 ended while it was checked").arg(peer.pid());
        return check;
    }
    check.step = PeerCheck::Step::Verified;
    return check;
}

} // namespace platform::identity
