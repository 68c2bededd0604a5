#pragma once

#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace platform::identity {

// The account of the process at the other end of a socket, as the kernel recorded it when the
// connection was made. Cheap to read: no file of the process is looked at.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, when the kernel gives them

    // Reads the credentials of the peer of the connected socket `socketFd`; nullopt (with the
    // reason) when the kernel gives none.
    static std::optional<PeerCredentials> fromSocket(int socketFd, QString* error = nullptr);
};

// Who may talk to the service at all, decided by account before any code is looked at. A process
// can prove nothing about its code to another process of the same user on Linux (that user can
// inject into it or hand its socket on), so the account is the boundary; the signed-code check
// comes second and narrows it. See README.md beside this file.
//
// Allowed: root; the service's own user (when the service runs as a user); the user at the
// console (named by the machine, or by the login manager when the machine names nobody); and the
// members of a dedicated group.
class CallerRule {
public:
    using ConsoleUser = std::function<std::optional<uid_t>()>;

    // The rule of a service running as `serviceUid`: the console user as `consoleUser` names it
    // (the login manager's active seat when not given), and the members of `groupName`.
    explicit CallerRule(uid_t serviceUid, ConsoleUser consoleUser = {},
                        QString groupName = QStringLiteral("brenmoralix"));
    // The rule for this process.
    static CallerRule forThisProcess(ConsoleUser consoleUser = {});

    struct Verdict {
        bool allowed = false;
        QString reason; // why, for the log
    };
    Verdict check(const PeerCredentials& peer) const;

    // The user of the active session on seat0 as the login manager records it; nullopt when none.
    static std::optional<uid_t> loginManagerConsoleUser();

private:
    uid_t serviceUid_;
    ConsoleUser consoleUser_;
    QString groupName_;
};

} // namespace platform::identity
