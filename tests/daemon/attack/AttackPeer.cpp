// The hostile local user of the service's attack tests: a program that floods the service's socket
// the way the attacks that were found did, bounded in count and time, and says what it managed.
//
//   brx_attack_peer flood SOCKET SECONDS CHURNING IDLE [UID]
//       holds IDLE connections open and keeps CHURNING more connecting, saying hello and closing,
//       for SECONDS; as the account UID when given (it must start as root then). Prints
//       "connects=N idle_closed=M": the churn's connections, and the idle ones the service closed.
//   brx_attack_peer stuff SOCKET SECONDS [UID]
//       says hello and then writes frames for as long as the service lets it, for SECONDS at most.
//       Prints "written=BYTES closed=0|1".

#include "platform/ipc/Wire.h"

#include <QByteArray>
#include <QCborValue>
#include <QString>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using platform::ipc::wire::encodeFrame;
using platform::ipc::wire::encodeMessage;
using platform::ipc::wire::Message;
using platform::ipc::wire::MessageKind;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un addressOf(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

// A non-blocking socket connected (or connecting) to the service; -1 when the service's backlog is
// full or the socket could not be made.
int connectTo(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray helloFrame() {
    Message hello;
    hello.kind = MessageKind::Hello;
    hello.name = QStringLiteral("BrenmoralixClientProtocol");
    return encodeFrame(encodeMessage(hello));
}

bool becomeAccount(const char* uidText) {
    if (!uidText)
        return true;
    const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The service closed the socket: it reads as end of file, or fails.
bool closedByService(int fd) {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

int flood(const sockaddr_un& address, double seconds, int churning, int idle) {
    const rlim_t wanted = static_cast<rlim_t>(churning + idle + 64);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const QByteArray hello = helloFrame();
    // A full backlog refuses a connect for a moment: the idle clients try again, for 20 s at most.
    std::vector<int> idlers;
    const auto idleBy = Clock::now() + std::chrono::seconds(20);
    while (static_cast<int>(idlers.size()) < idle && Clock::now() < idleBy) {
        if (const int fd = connectTo(address); fd >= 0)
            idlers.push_back(fd);
        else
            ::poll(nullptr, 0, 1);
    }

    std::vector<int> churners(static_cast<std::size_t>(churning), -1);
    long connects = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        // Each churning client closes what it had and connects again, at most once every 5 ms
        // each: the rate that pushed the descriptors out before.
        for (int& fd : churners) {
            if (fd >= 0)
                ::close(fd);
            fd = connectTo(address);
            if (fd < 0)
                continue;
            ++connects;
            (void)::send(fd, hello.constData(), static_cast<std::size_t>(hello.size()), MSG_NOSIGNAL);
        }
        ::poll(nullptr, 0, 5);
    }
    for (int fd : churners)
        if (fd >= 0)
            ::close(fd);
    int idleClosed = 0;
    for (int fd : idlers) {
        idleClosed += closedByService(fd) ? 1 : 0;
        ::close(fd);
    }
    std::printf("connects=%ld idle=%zu idle_closed=%d\n", connects, idlers.size(), idleClosed);
    return 0;
}

int stuff(const sockaddr_un& address, double seconds) {
    const int fd = connectTo(address);
    if (fd < 0)
        return 1;
    pollfd connected{fd, POLLOUT, 0};
    ::poll(&connected, 1, 5000);
    const QByteArray hello = helloFrame();
    (void)::send(fd, hello.constData(), static_cast<std::size_t>(hello.size()), MSG_NOSIGNAL);
    Message call;
    call.kind = MessageKind::Call;
    call.id = 1;
    call.name = QStringLiteral("updateSettingsJSON:");
    call.values = {QCborValue(QString(60 * 1024, QLatin1Char('x')))};
    const QByteArray frame = encodeFrame(encodeMessage(call));
    long long written = 0;
    bool closed = false;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!closed && Clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & (POLLHUP | POLLERR)) {
            closed = true;
            break;
        }
        const ssize_t n = ::send(fd, frame.constData(), static_cast<std::size_t>(frame.size()), MSG_NOSIGNAL);
        if (n > 0)
            written += n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            closed = true;
    }
    closed = closed || closedByService(fd);
    ::close(fd);
    std::printf("written=%lld closed=%d\n", written, closed ? 1 : 0);
    return 0;
}

int usage() {
    std::fputs("usage: brx_attack_peer flood SOCKET SECONDS CHURNING IDLE [UID] | stuff SOCKET SECONDS [UID]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return usage();
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const sockaddr_un address = addressOf(argv[2]);
    const double seconds = std::atof(argv[3]);
    if (mode == QLatin1String("flood") && (argc == 6 || argc == 7)) {
        if (!becomeAccount(argc == 7 ? argv[6] : nullptr))
            return 3;
        return flood(address, seconds, std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == QLatin1String("stuff") && (argc == 4 || argc == 5)) {
        if (!becomeAccount(argc == 5 ? argv[4] : nullptr))
            return 3;
        return stuff(address, seconds);
    }
    return usage();
}
