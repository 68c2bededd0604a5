/*
 * Decides whether the process at the other end of a local socket may use the service. fromSocket
 * takes the peer's ids from the kernel, not from anything the peer sends, and check compares them
 * with the rules in turn: the first match allows the peer, and a peer that matches none is
 * refused. The console user and the group are looked up during the check, and only when the plain
 * uid comparisons have not settled it.
 */
#include "platform/identity/CallerRule.h"

#include <QFile>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::identity {

std::optional<PeerCredentials> PeerCredentials::fromSocket(int socketFd, QString* error) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        if (error)
            *error = QStringLiteral("no peer credentials: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // The supplementary groups as they were at connect time. A peer with more than this many
    // groups is judged by its primary group and the rest of the rule.
    gid_t groups[64];
    socklen_t groupsLength = sizeof groups;
    // The kernel sets the length in bytes, so 12 bytes of 4-byte ids make 3 groups. If the call
    // fails, the list stays empty and the peer is still returned.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups, &groupsLength) == 0)
        peer.groups.assign(groups, groups + groupsLength / sizeof(gid_t));
    return peer;
}

CallerRule::CallerRule(uid_t serviceUid, ConsoleUser consoleUser, QString groupName)
    : serviceUid_(serviceUid), consoleUser_(std::move(consoleUser)), groupName_(std::move(groupName)) {}

CallerRule CallerRule::forThisProcess(ConsoleUser consoleUser) {
    return CallerRule(::geteuid(), std::move(consoleUser));
}

CallerRule::Verdict CallerRule::check(const PeerCredentials& peer) const {
    if (peer.uid == 0)
        return {true, QStringLiteral("root")};
    if (peer.uid == serviceUid_)
        return {true, QStringLiteral("the service's own user")};
    // A function given at construction takes the place of the login manager's answer. Without a
    // console user this rule matches nobody.
    const std::optional<uid_t> console = consoleUser_ ? consoleUser_() : loginManagerConsoleUser();
    if (console && *console == peer.uid)
        return {true, QStringLiteral("the console user")};
    if (!groupName_.isEmpty()) {
        const QByteArray name = groupName_.toLocal8Bit();
        group entry{};
        group* found = nullptr;
        char buffer[4096];
        // getgrnam_r() also returns 0 for a group that does not exist, leaving `found` null, so
        // both are tested.
        if (::getgrnam_r(name.constData(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
            const gid_t gid = found->gr_gid;
            if (peer.gid == gid || std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end())
                return {true, QStringLiteral("a member of group %1").arg(groupName_)};
        }
    }
    return {false, QStringLiteral("uid %1 is not allowed to use the service").arg(peer.uid)};
}

std::optional<uid_t> CallerRule::loginManagerConsoleUser() {
    QFile seat(QStringLiteral("/run/systemd/seats/seat0"));
    if (!seat.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : seat.read(64 * 1024).split('\n')) {
        if (!line.startsWith("ACTIVE_UID="))
            continue;
        bool ok = false;
        // 11 is the length of "ACTIVE_UID=". A value that is not a number is passed over, so it
        // cannot turn into uid 0.
        const uint uid = line.mid(11).trimmed().toUInt(&ok);
        if (ok)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

} // namespace platform::identity
