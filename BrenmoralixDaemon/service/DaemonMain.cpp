#include "BrenmoralixDaemon/service/DaemonMain.h"

#include "BrenmoralixDaemon/control/SystemOverrides.h"
#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"
#include "BrenmoralixDaemon/service/ProductionEnvironment.h"
#include "BrenmoralixDaemon/smc/MachineSelection.h"
#include "BrenmoralixDaemon/smc/SMCManager.h"
#include "core/services/AnalyticsStore.h"
#include "platform/clock/IdleStack.h"
#include "platform/clock/ScaledScheduler.h"
#include "platform/memory/HeapTuning.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/signals/TerminationSignals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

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

// The service manager's step after every end of the service, whatever ended it (a kill, a crash, a
// start that failed): the keys a run may have left forcing (charging off, a discharge) are lifted at
// once, rather than when, or if, the service comes back. The manager says how the service ended
// (`SERVICE_RESULT` and `EXIT_STATUS`, as systemd sets them for this step). A service that ended as
// asked had handed the battery back already, and no one takes over: nothing is left to do. One that
// stopped for a restart, or crashed, comes back, and until then the limit it held stays in the SMC,
// so the battery does not charge past it meanwhile.
int runStepAfterTheEnd(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<ChargingReset> what =
        chargingResetAfter(qgetenv(kServiceResultVariable), qgetenv(kExitStatusVariable));
    if (!what) {
        std::fputs("[BrenmoralixDaemon] Stopped: the service had given back factory charging.\n", stdout);
        return 0;
    }
    const platform::FilePreferences preferences(platform::paths::Domain::Service,
                                                QString(platform::preferenceDomains::service));
    const auto print = [](const QString& line) { std::fprintf(stdout, "%s\n", line.toUtf8().constData()); };
    const std::vector<SMCError> failures = resetCharging(smcClientMaker(chooseMachine(preferences), print)(), *what);
    if (failures.empty()) {
        std::fputs(*what == ChargingReset::factory
                       ? "[BrenmoralixDaemon] Stopped: SMC reset to factory defaults (charging enabled).\n"
                       : "[BrenmoralixDaemon] Ended for a restart or unexpectedly: charging allowed and forced "
                         "discharge off; the limit stays until the service is back.\n",
                   stdout);
        return 0;
    }
    std::fprintf(stdout, "[BrenmoralixDaemon] Stopped: SMC reset failed (%s).\n",
                 describeFailures(failures).toUtf8().constData());
    return wasNeverLimited(failures) ? 0 : 1;
}

// Run once by the service's removal, with the service stopped: gives the machine back what the
// service kept from it across its restarts (Optimized Battery Charging it found on). Non-zero
// when that failed.
int giveBackOnRemoval() {
    ServiceLog log;
    platform::FilePreferences preferences(platform::paths::Domain::Service,
                                          QString(platform::preferenceDomains::service));
    platform::SystemProcessRunner runner;
    const auto logLine = [&log](const QString& line) { log.logEvent(line); };
    const bool given = SystemOverrides::giveBackOptimizedCharging(preferences, runner, logLine);
    // A laptop's thresholds that a killed run never gave back go back now: nothing of the service's
    // stays behind it.
    const MachineChoice machine = chooseMachine(preferences);
    if (machine.backend == MachineBackend::powerSupplyClass) {
        if (const std::vector<SMCError> failures = resetToFactoryCharging(smcClientMaker(machine, logLine)());
            !failures.empty()) {
            logLine(QStringLiteral("[BrenmoralixDaemon] Removal: charge thresholds not given back (%1).")
                        .arg(describeFailures(failures)));
            return 1;
        }
    }
    return given ? 0 : 1;
}

// The program tests run the service's clock faster, as they run the simulated Mac at a speed: its
// cadences (the minute's tick, the five minutes between evaluations) then cost seconds. Unset, the
// service keeps the machine's time.
void runTheClockAsAsked() {
    const std::optional<double> scale = platform::ScaledScheduler::scaleFrom(qgetenv(kTimeScaleVariable));
    if (!scale)
        return;
    static platform::ScaledScheduler scaled(platform::Scheduler::shared(), *scale);
    platform::Scheduler::setShared(&scaled);
    std::fprintf(stdout, "[BrenmoralixDaemon] The service's clock runs %g times as fast as the machine's.\n", *scale);
    std::fflush(stdout);
}

} // namespace

std::optional<ChargingReset> chargingResetAfter(const QByteArray& serviceResult, const QByteArray& exitStatus) {
    // Stopped for a restart: a start follows at once, and the limit stays in force until then.
    if (exitStatus == QByteArray::number(kRestartExitStatus))
        return ChargingReset::forcingKeysOnly;
    // The service's own orderly stop wrote the factory keys; once is enough.
    if (serviceResult == "success")
        return std::nullopt;
    // Run by hand, or after a stop the service did not finish in time: nothing will take over.
    if (serviceResult.isEmpty() || serviceResult == "timeout")
        return ChargingReset::factory;
    return ChargingReset::forcingKeysOnly;
}

int daemonMain(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kResetChargingArgument) == 0)
        return runStepAfterTheEnd(argc, argv);
    // The service sleeps nearly all day and allocates little, on threads that take turns. Before
    // any thread starts.
    platform::memory::keepHeapSmall(argv);
    interpretRegularExpressions();
    QCoreApplication app(argc, argv);
    releaseTheStackWhenIdle(app);
    QCoreApplication::setApplicationName(QStringLiteral("BrenmoralixDaemon"));
    if (QCoreApplication::arguments().contains(QStringLiteral("--removing")))
        return giveBackOnRemoval();

    runTheClockAsAsked();

    // Installed first, so a stop that arrives while the service starts is still handled in order.
    platform::TerminationSignals terminationSignals;
    terminationSignals.alsoOn(kRestartSignal);

    // The history store the service records into goes after the service, before the application
    // object: the last sample it kept is on disk when the service ends.
    const AnalyticsStore::SharedLifetime historyLifetime;
    const std::shared_ptr<BrenmoralixDaemon> service = BrenmoralixDaemon::create(makeProductionEnvironment());
    service->start();

    bool stopping = false;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [&service, &stopping](int signalNumber) {
                         if (stopping)
                             return;
                         stopping = true;
                         if (signalNumber == kRestartSignal) {
                             service->terminate(BrenmoralixDaemon::Stop::forRestart);
                             QCoreApplication::exit(kRestartExitStatus);
                             return;
                         }
                         QCoreApplication::exit(service->terminate(BrenmoralixDaemon::Stop::forGood));
                     });
    return app.exec();
}
