#include "BrenmoralixDaemon/control/DaemonMain.h"

#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/control/ProductionEnvironment.h"
#include "platform/clock/IdleStack.h"
#include "platform/memory/HeapTuning.h"
#include "platform/signals/TerminationSignals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

namespace {

// The few regular expressions the service runs are not hot, and a compiled one would cost the
// process a writable and executable mapping for the rest of its life. Read once, at the first
// expression, so set before anything runs one.
void interpretRegularExpressions() {
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
}

// The main thread goes deep now and then (a client's session, the start-up); what it used down
// there goes back each time the loop waits.
void releaseTheStackWhenIdle(const QCoreApplication& app) {
    QObject::connect(QAbstractEventDispatcher::instance(app.thread()), &QAbstractEventDispatcher::aboutToBlock, &app,
                     [] { platform::releaseIdleStack(); });
}

} // namespace

int daemonMain(int argc, char** argv) {
    // The service sleeps nearly all day and allocates little, on threads that take turns. Before
    // any thread starts.
    platform::memory::keepHeapSmall(argv);
    interpretRegularExpressions();
    QCoreApplication app(argc, argv);
    releaseTheStackWhenIdle(app);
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
