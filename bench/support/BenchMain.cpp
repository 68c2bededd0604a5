#include <QCoreApplication>
#include <benchmark/benchmark.h>

// Every benchmark runs inside a Qt application object, as the programs do: queues, timers and
// sockets of the code under test need one.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
