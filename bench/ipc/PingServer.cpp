// The service end of the cross-process round-trip benchmark: answers ping until killed.
//
//   bench_ipc_server SOCKET_DIR SERVICE [io]   with "io", the handlers run on the I/O thread

#include "platform/ipc/IoLoop.h"
#include "platform/ipc/Listener.h"

#include <QCoreApplication>

using namespace platform::ipc;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const bool onIoThread = args.size() > 3 && args.at(3) == QStringLiteral("io");
    Listener listener(args.at(2), ConnectionOptions{nullptr, args.at(1), onIoThread ? ioThreadQueue() : nullptr});
    listener.setAcceptHandler([](const ConnectionPtr& connection) {
        connection->setExportedInterface(
            InterfaceSpec(QStringLiteral("BenchService"),
                          {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}}),
            [](const IncomingCall& call) { call.reply.send(Values().addBool(true)); });
        return true;
    });
    if (!listener.resume())
        return 1;
    return app.exec();
}
