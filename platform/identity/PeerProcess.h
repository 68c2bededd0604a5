#pragma once

#include "platform/identity/CallerRule.h"
#include "platform/identity/Requirement.h"
#include "platform/identity/StaticCode.h"

#include <QString>

#include <sys/types.h>

#include <memory>
#include <optional>

namespace platform::identity {

// The process at the other end of a Unix-domain socket, pinned when the connection is made: its
// credentials come from the socket itself and a process file descriptor holds on to that exact
// process, so a process that exits and whose id is reused between the check and its use is caught
// rather than mistaken for the peer. The program it runs is noted too, so a process that connects
// and then runs another program (to borrow that program's signature) is caught at its check.
class PeerProcess {
public:
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Reads the peer of the connected socket `socketFd`; nullptr (with the reason) when the kernel
    // gives no credentials or the process is already gone.
    static std::shared_ptr<PeerProcess> fromSocket(int socketFd, QString* error = nullptr);
    // The same, with the credentials already read from the socket.
    static std::shared_ptr<PeerProcess> fromSocket(int socketFd, const PeerCredentials& credentials,
                                                   QString* error = nullptr);
    // This process (tests, and a process checking its own signature).
    static std::shared_ptr<PeerProcess> self();

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const PeerCredentials& credentials() const { return credentials_; }

    // True while the pinned process still runs.
    bool isAlive() const;
    // The path of the pinned process's executable; nullopt when it cannot be read, the file was
    // deleted or replaced, or the process ended (or its id was reused) while reading.
    std::optional<QString> executablePath(QString* error = nullptr) const;
    // True when the process runs another program than the one it ran when it was pinned (it
    // called exec in between). False when that could not be seen: the program of another user's
    // process is not ours to read.
    bool ranAnotherProgram() const;
    // The file the process runs now (/proc/<pid>/exe), whatever its name has become.
    std::optional<FileIdentity> image() const;

private:
    using Image = FileIdentity;
    PeerProcess(const PeerCredentials& credentials, int pidFd);
    std::optional<Image> currentImage() const;

    PeerCredentials credentials_;
    pid_t pid_;
    uid_t uid_;
    gid_t gid_;
    int pidFd_;
    std::optional<Image> pinnedImage_;
};

// What a peer must satisfy, and how its code is found: the enclosing application bundle (clients
// of the service) or the executable's own signature (the service itself, inside the bundle). The
// verifier holds the trust anchor; without one every peer is refused.
struct PeerRequirement {
    Requirement requirement;
    std::shared_ptr<const CodeVerifier> verifier;
    CodeKind kind = CodeKind::Bundle;
};

// The result of checking a peer: the signature check plus the step at which a failure happened,
// so callers can log each failure with its own line.
struct PeerCheck {
    enum class Step { Verified, ExecutablePath, EnclosingBundle, StaticCode };
    Step step = Step::Verified;
    QString executablePath;
    QString codePath; // the bundle or executable whose signature was checked
    SignatureCheck signature;
    QString detail;

    bool ok() const { return step == Step::Verified; }
};

// Checks the pinned process against `requirement`: that it runs the program it ran when it
// connected, its executable, the code that encloses it, the signature of that code, and finally
// that the process is still the one pinned. The check is bound to the running program, not to a
// name: the code's folder is opened once and read only through that descriptor, the file the
// process runs must be the program inside that very folder before the check, the very file the
// check sealed, and still there after it.
PeerCheck checkPeer(const PeerProcess& peer, const PeerRequirement& requirement);
// The same check, decided without reading the code: from a valid verdict the verifier holds for it
// (CodeVerifier::knownVerdict), or from a failure found before the code is read. None when only
// the full check can decide.
std::optional<PeerCheck> checkPeerFromKnownVerdict(const PeerProcess& peer, const PeerRequirement& requirement);

// The application's check of the service it reached at `socketPath`. As checkPeer, except that a
// service run by root whose executable we may not read (Linux keeps another user's executable
// from us) is accepted on its account alone when its socket lies in a folder that only root can
// change: only root could have put it there.
PeerCheck checkService(const PeerProcess& service, const PeerRequirement& requirement, const QString& socketPath);

// True when `folder` and every folder above it belong to root and nobody else may write to them
// (a sticky folder such as /tmp counts only for entries root owns).
bool isRootOnlyFolder(const QString& folder);

} // namespace platform::identity
