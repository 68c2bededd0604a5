// A small program for the peer-identity tests, copied into test bundles and signed there.
//
//   brx_test_peer call  SOCKET_DIR SERVICE   calls ping once; exit 0 when answered, 1 otherwise
//   brx_test_peer serve SOCKET_DIR SERVICE   answers ping until it is killed

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"

#include <QCoreApplication>

#include <future>

using namespace platform::ipc;

namespace {

InterfaceSpec pingInterface() {
    return InterfaceSpec(QStringLiteral("PingProtocol"),
                         {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}});
}

int call(const QString& dir, const QString& service) {
    ConnectionPtr connection = Connection::toService(service, ConnectionOptions{nullptr, dir});
    connection->setRemoteInterface(pingInterface());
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    if (args.at(1) == QStringLiteral("call"))
        return call(args.at(2), args.at(3));
    if (args.at(1) == QStringLiteral("serve"))
        return serve(app, args.at(2), args.at(3));
    return 2;
}
