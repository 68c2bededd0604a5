#include "bench/support/BenchMain.h"

#include <QCoreApplication>

// Every benchmark runs inside a Qt application object, as the programs do: queues, timers and
// sockets of the code under test need one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return benchsupport::runBenchmarks(argc, argv);
}
