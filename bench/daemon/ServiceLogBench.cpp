#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "platform/clock/ManualScheduler.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

// Cost of one service log line (echo plus file append under the log's lock). Every thread of the
// service that logs waits for the lock, so this bounds how much logging can slow the main queue.
static void BM_ServiceLogEvent(benchmark::State& state) {
    QTemporaryDir dir;
    platform::ManualScheduler scheduler;
    std::FILE* sink = std::fopen("/dev/null", "w");
    ServiceLog::Options options;
    options.directory = dir.filePath(QStringLiteral("Brenmoralix"));
    options.echo = sink;
    ServiceLog log(scheduler, options);
    const QString message = QStringLiteral("[XPC] probeSMCConnection: success, BCLM=80%");
    for (auto _ : state)
        log.logEvent(message);
    std::fclose(sink);
}
BENCHMARK(BM_ServiceLogEvent);
