#include "platform/identity/PeerProcess.h"

#include "platform/identity/PinnedCode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

PeerProcess::PeerProcess(const PeerCredentials& credentials, int pidFd)
    : credentials_(credentials), pid_(credentials.pid), uid_(credentials.uid), gid_(credentials.gid), pidFd_(pidFd) {
    pinnedImage_ = currentImage();
}

PeerProcess::~PeerProcess() {
    if (pidFd_ >= 0)
        ::close(pidFd_);
}

std::shared_ptr<PeerProcess> PeerProcess::fromSocket(int socketFd, QString* error) {
    const std::optional<PeerCredentials> credentials = PeerCredentials::fromSocket(socketFd, error);
    if (!credentials)
        return nullptr;
    return fromSocket(socketFd, *credentials, error);
}

std::shared_ptr<PeerProcess> PeerProcess::fromSocket(int socketFd, const PeerCredentials& credentials, QString* error) {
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
    return std::shared_ptr<PeerProcess>(new PeerProcess(credentials, pidFd));
}

std::shared_ptr<PeerProcess> PeerProcess::self() {
    PeerCredentials credentials;
    credentials.pid = ::getpid();
    credentials.uid = ::geteuid();
    credentials.gid = ::getegid();
    return std::shared_ptr<PeerProcess>(new PeerProcess(credentials, openPidFd(::getpid())));
}

std::optional<PeerProcess::Image> PeerProcess::currentImage() const {
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid_) + "/exe";
    struct stat image {};
    if (::stat(link.constData(), &image) != 0)
        return std::nullopt;
    return Image{image.st_dev, image.st_ino};
}

std::optional<FileIdentity> PeerProcess::image() const {
    return currentImage();
}

bool PeerProcess::ranAnotherProgram() const {
    if (!pinnedImage_)
        return false;
    const std::optional<Image> now = currentImage();
    return !now || *now != *pinnedImage_;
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

namespace {

// checkPeer, or with `knownOnly` checkPeerFromKnownVerdict.
std::optional<PeerCheck> checkPeerWith(const PeerProcess& peer, const PeerRequirement& requirement, bool knownOnly) {
    PeerCheck check;
    const auto fail = [&check](PeerCheck::Step step, const QString& detail) {
        check.step = step;
        check.detail = detail;
        return check;
    };
    // The signature of a program that the process runs now says nothing about what connected: a
    // process may connect, hand its socket to a child and then run the signed application.
    if (peer.ranAnotherProgram())
        return fail(PeerCheck::Step::ExecutablePath,
                    QStringLiteral("process %1 ran another program after it connected").arg(peer.pid()));
    QString failure;
    const std::optional<QString> executable = peer.executablePath(&failure);
    const std::optional<FileIdentity> image = peer.image();
    if (!executable || !image)
        return fail(PeerCheck::Step::ExecutablePath, failure);
    check.executablePath = *executable;
    std::optional<PinnedCode> code;
    if (requirement.kind == CodeKind::Bundle) {
        const std::optional<QString> bundle = enclosingBundle(*executable);
        // The executable must lie inside what the bundle's signature seals (its Contents folder).
        if (!bundle || !executable->startsWith(*bundle + QStringLiteral("/Contents/")))
            return fail(PeerCheck::Step::EnclosingBundle,
                        QStringLiteral("no application bundle encloses %1").arg(*executable));
        check.codePath = *bundle;
        code = PinnedCode::openBundle(*bundle, executable->mid(bundle->size() + 1), &failure);
    } else {
        check.codePath = *executable;
        code = PinnedCode::open(*executable, CodeKind::Executable, &failure);
    }
    // From here on the names say nothing: the folder opened is what is read. The running program
    // must be the one inside it.
    const auto runsTheProgramIn = [&](const PinnedCode& held) { return held.identityOf(held.executable()) == image; };
    if (!code || !runsTheProgramIn(*code))
        return fail(PeerCheck::Step::ExecutablePath,
                    code ? QStringLiteral("the program of process %1 is not the one inside %2 (moved meanwhile)")
                               .arg(peer.pid())
                               .arg(check.codePath)
                         : failure);
    if (requirement.verifier && knownOnly) {
        std::optional<SignatureCheck> known = requirement.verifier->knownVerdict(*code, requirement.requirement);
        if (!known)
            return std::nullopt;
        check.signature = std::move(*known);
    } else if (requirement.verifier) {
        check.signature = requirement.verifier->checkCode(*code, requirement.requirement);
    } else {
        check.signature.status = SignatureStatus::NoTrustAnchor;
        check.signature.detail = QStringLiteral("no trust anchor");
    }
    if (!check.signature.ok())
        return fail(PeerCheck::Step::StaticCode, QStringLiteral("%1: %2").arg(check.codePath, check.signature.detail));
    // The file whose bytes were sealed must be the one the process runs, and nothing swapped since.
    if (check.signature.sealedExecutable != image)
        return fail(PeerCheck::Step::StaticCode,
                    QStringLiteral("%1: the program checked is not the one process %2 runs")
                        .arg(check.codePath)
                        .arg(peer.pid()));
    if (!runsTheProgramIn(*code))
        return fail(PeerCheck::Step::ExecutablePath,
                    QStringLiteral("the program of process %1 moved while it was checked").arg(peer.pid()));
    // The verdict is about the pinned process only while it still runs.
    if (!peer.isAlive())
        return fail(PeerCheck::Step::ExecutablePath,
                    QStringLiteral("process %1 ended while it was checked").arg(peer.pid()));
    if (peer.ranAnotherProgram())
        return fail(PeerCheck::Step::ExecutablePath,
                    QStringLiteral("process %1 ran another program while it was checked").arg(peer.pid()));
    check.step = PeerCheck::Step::Verified;
    return check;
}

} // namespace

PeerCheck checkPeer(const PeerProcess& peer, const PeerRequirement& requirement) {
    return *checkPeerWith(peer, requirement, false);
}

std::optional<PeerCheck> checkPeerFromKnownVerdict(const PeerProcess& peer, const PeerRequirement& requirement) {
    return checkPeerWith(peer, requirement, true);
}

bool isRootOnlyFolder(const QString& folder) {
    QString current = QDir::cleanPath(folder);
    if (!current.startsWith(QLatin1Char('/')))
        return false;
    bool innermost = true;
    for (;;) {
        struct stat info {};
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
            return false;
        const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // Above the socket's own folder a sticky folder (/tmp) is fine: nobody but root may rename
        // or remove what root owns in it. The socket's folder itself must be closed to others, or
        // anyone could put a socket there before the service does.
        if (othersMayWrite && (innermost || !(info.st_mode & S_ISVTX)))
            return false;
        if (current == QStringLiteral("/"))
            return true;
        innermost = false;
        current = QFileInfo(current).path();
    }
}

PeerCheck checkService(const PeerProcess& service, const PeerRequirement& requirement, const QString& socketPath) {
    PeerCheck check = checkPeer(service, requirement);
    if (check.ok() || check.step != PeerCheck::Step::ExecutablePath || service.uid() != 0 || !service.isAlive())
        return check;
    // Only the executable could not be read. That is what Linux does to a root process seen from
    // an ordinary account; the account and the place of the socket then speak for the service.
    const QByteArray link = "/proc/" + QByteArray::number(service.pid()) + "/exe";
    char target[16];
    const bool refused = ::readlink(link.constData(), target, sizeof target) < 0 && errno == EACCES;
    if (refused && isRootOnlyFolder(QFileInfo(socketPath).path())) {
        check.step = PeerCheck::Step::Verified;
        check.detail = QStringLiteral("run by root behind a socket only root can place; its executable is not ours "
                                      "to read");
    }
    return check;
}

} // namespace platform::identity
