// The service end of the cross-process round-trip benchmark: answers ping until killed.
//
//   bench_ipc_server SOCKET_DIR SERVICE [queue|io|main [CPU]]
//
// "queue": the handlers run on a queue of their own; "io": on the I/O thread; "main": on the I/O
// thread, which hands each call to the main thread to answer, as the service does. With CPU, every
// thread of the server runs on that CPU only.

#include "bench/ipc/Cpus.h"
#include "platform/ipc/IoLoop.h"
#include "platform/ipc/Listener.h"

#include <QCoreApplication>

using namespace platform::ipc;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QString layout = args.size() > 3 ? args.at(3) : QStringLiteral("queue");
    if (args.size() > 4 && !bench_ipc::pinProcess(args.at(4).toInt()))
        return 2;
    Listener listener(args.at(2), ConnectionOptions{nullptr, args.at(1),
                                                    layout == QStringLiteral("queue")
                                                        ? platform::Scheduler::shared().makeSerialQueue(
                                                              QStringLiteral("bench.server"))
                                                        : ioThreadQueue()});
    const bool onMain = layout == QStringLiteral("main");
    listener.setAcceptHandler([onMain, &app](const ConnectionPtr& connection) {
        connection->setExportedInterface(
            InterfaceSpec(QStringLiteral("BenchService"),
                          {{QStringLiteral("pingWithReply:"), {}, QList{ValueSpec::boolean()}}}),
            [onMain, &app](const IncomingCall& call) {
                if (!onMain) {
                    call.reply.send(Values().addBool(true));
                    return;
                }
                QMetaObject::invokeMethod(
                    &app, [reply = call.reply] { reply.send(Values().addBool(true)); }, Qt::QueuedConnection);
            });
        return true;
    });
    if (!listener.resume())
        return 1;
    return app.exec();
}
