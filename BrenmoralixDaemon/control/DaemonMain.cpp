#include "BrenmoralixDaemon/control/DaemonMain.h"

#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/control/ProductionEnvironment.h"
#include "platform/signals/TerminationSignals.h"

#include <QCoreApplication>

int daemonMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("BrenmoralixDaemon"));

    // Installed first, so a stop that arrives while the service starts is still handled in order.
    platform::TerminationSignals terminationSignals;

    const std::shared_ptr<BrenmoralixDaemon> service = BrenmoralixDaemon::create(makeProductionEnvironment());
    service->start();

    bool stopping = false;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [&service, &stopping](int) {
                         if (stopping)
                             return;
                         stopping = true;
                         QCoreApplication::exit(service->terminate());
                     });
    return app.exec();
}
