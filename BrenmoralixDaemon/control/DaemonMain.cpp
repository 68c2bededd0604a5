#include "BrenmoralixDaemon/control/DaemonMain.h"

#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/control/ProductionEnvironment.h"
#include "platform/signals/TerminationSignals.h"

#include <QCoreApplication>

#include <malloc.h>

namespace {

// The service sleeps nearly all day and allocates little, on threads that take turns: one heap is
// enough for all of them (each thread of its own would keep an arena of pages), and the large
// buffers of a client's code check go back to the system when freed instead of staying in the heap
// for the rest of the process. Before any thread starts.
void keepTheHeapSmall() {
    constexpr int kLargeBlock = 64 * 1024;
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

} // namespace

int daemonMain(int argc, char** argv) {
    keepTheHeapSmall();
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
