#include "BrenmoralixDaemon/control/DaemonMain.h"

#include "platform/log/Logger.h"
#include "platform/signals/TerminationSignals.h"

#include <QCoreApplication>

int daemonMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("BrenmoralixDaemon"));

    static const platform::Logger log(QStringLiteral("Daemon"), QStringLiteral("app.brenmoralix.daemon"));
    platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [](int signalNumber) {
                         log.info(QStringLiteral("Received signal %1, shutting down").arg(signalNumber));
                         QCoreApplication::exit(0);
                     });

    log.info(QStringLiteral("BrenmoralixDaemon started"));
    return app.exec();
}
