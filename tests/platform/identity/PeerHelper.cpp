// A small program for the peer-identity tests, copied into test bundles and signed there.
//
//   brx_test_peer call  SOCKET_DIR SERVICE   calls ping once; exit 0 when answered, 1 otherwise
//   brx_test_peer call-on-line SOCKET_DIR SERVICE   the same once a line comes on its input
//   brx_test_peer serve SOCKET_DIR SERVICE   answers ping until it is killed
//   brx_test_peer idle                       sleeps (the program a hand-off runs)
//   brx_test_peer handoff SOCKET_DIR SERVICE PROGRAM RESULT
//       connects, gives the socket to a child and runs PROGRAM idle in its own place; the child
//       says hello and calls ping, and writes "answered" or "refused" to the file RESULT
//   brx_test_peer call-as UID SOCKET_DIR SERVICE ANCHOR IDENTIFIER
//       as `call`, as the account UID, of a service that must carry IDENTIFIER's detached signature

#include "platform/identity/CodeSignature.h"
#include "platform/identity/PeerProcess.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Wire.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

using namespace platform::ipc;

namespace {

InterfaceSpec pingInterface() {
    return InterfaceSpec(QStringLiteral("PingProtocol"),
                         {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}});
}

int call(const QString& dir, const QString& service,
         std::optional<platform::identity::PeerRequirement> requirement = std::nullopt) {
    ConnectionPtr connection = Connection::toService(service, ConnectionOptions{nullptr, dir});
    connection->setRemoteInterface(pingInterface());
    if (requirement)
        connection->setPeerRequirement(*requirement);
    connection->resume();
    auto answered = std::make_shared<std::promise<bool>>();
    connection->call(
        QStringLiteral("pingWithReply:"), {}, [answered](const Values& reply) { answered->set_value(reply.toBool(0)); },
        [answered](const Error&) { answered->set_value(false); });
    auto future = answered->get_future();
    const bool ok = future.wait_for(std::chrono::seconds(15)) == std::future_status::ready && future.get();
    connection->invalidate();
    return ok ? 0 : 1;
}

int serve(QCoreApplication& app, const QString& dir, const QString& service) {
    Listener listener(service, ConnectionOptions{nullptr, dir});
    listener.setAcceptHandler([](const ConnectionPtr& connection) {
        connection->setExportedInterface(pingInterface(),
                                         [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
        return true;
    });
    if (!listener.resume())
        return 1;
    return app.exec();
}

// The attack on a check made once, at hello: the process that connected is not the one that
// speaks, and by then it runs the signed program. Plain system calls only, before any thread.
int handoff(const char* dir, const char* service, const char* program, const char* result) {
    wire::Message hello;
    hello.kind = wire::MessageKind::Hello;
    wire::Message ping;
    ping.kind = wire::MessageKind::Call;
    ping.id = 1;
    ping.name = QStringLiteral("pingWithReply:");
    const QByteArray frames =
        wire::encodeFrame(wire::encodeMessage(hello)) + wire::encodeFrame(wire::encodeMessage(ping));
    const QByteArray path = QByteArray(dir) + "/" + service + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 2;
    if (::fork() == 0) {
        ::usleep(500 * 1000); // long after the exec below
        ::send(fd, frames.constData(), static_cast<std::size_t>(frames.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        char byte;
        const bool answered = ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
        QFile out(QString::fromLocal8Bit(result));
        if (out.open(QIODevice::WriteOnly))
            out.write(answered ? "answered" : "refused");
        out.close();
        ::_exit(0);
    }
    ::close(fd);
    ::usleep(100 * 1000); // an exec the service can see: it has pinned the process by now
    ::execl(program, program, "idle", static_cast<char*>(nullptr));
    return 2;
}

bool becomeAccount(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "handoff") == 0)
        return handoff(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 7 && std::strcmp(argv[1], "call-as") == 0 && !becomeAccount(static_cast<uid_t>(std::atoi(argv[2]))))
        return 3;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args.at(1) == QStringLiteral("idle")) {
        QThread::sleep(30);
        return 0;
    }
    if (args.size() == 7 && args.at(1) == QStringLiteral("call-as")) {
        const auto anchor = platform::identity::TrustAnchor::fromFile(args.at(5));
        if (!anchor)
            return 4;
        return call(
            args.at(3), args.at(4),
            platform::identity::PeerRequirement{platform::identity::Requirement::forIdentifier(args.at(6)),
                                                std::make_shared<platform::identity::InProcessVerifier>(*anchor),
                                                platform::identity::CodeKind::Executable});
    }
    if (args.size() != 4)
        return 2;
    if (args.at(1) == QStringLiteral("call"))
        return call(args.at(2), args.at(3));
    if (args.at(1) == QStringLiteral("call-on-line")) {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly) || input.readLine().isEmpty())
            return 2;
        return call(args.at(2), args.at(3));
    }
    if (args.at(1) == QStringLiteral("serve"))
        return serve(app, args.at(2), args.at(3));
    return 2;
}
