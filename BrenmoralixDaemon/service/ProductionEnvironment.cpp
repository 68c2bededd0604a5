#include "BrenmoralixDaemon/service/ProductionEnvironment.h"

#include "BrenmoralixDaemon/adapters/NativeChargeLimitManager.h"
#include "BrenmoralixDaemon/adapters/PowerSupplyLimitProvider.h"
#include "BrenmoralixDaemon/adapters/RecentBatteryEntry.h"
#include "BrenmoralixDaemon/adapters/SharedServiceAdapters.h"
#include "BrenmoralixDaemon/smc/MachineSelection.h"
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"
#include "BrenmoralixDaemon/telemetry/PowerDrainMonitor.h"
#include "BrenmoralixDaemon/telemetry/ServiceTravelPlanning.h"
#include "core/contract/DaemonSettings.h"
#include "core/services/BatteryHardwareService.h"
#include "platform/calendar/ConsoleUserEventStore.h"
#include "platform/identity/Requirement.h"
#include "platform/identity/VerifierProgram.h"
#include "platform/logind/LogindLayers.h"
#include "platform/machine/MachineSystemInfo.h"
#include "platform/memory/HeapTuning.h"
#include "platform/notifications/UserAgentNotificationCenter.h"
#include "platform/pmset/MachinePmsetReadings.h"
#include "platform/power/MachinePower.h"
#include "platform/power/PowerSupplySources.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/sysinfo/HostSystemInfo.h"
#include "platform/thermal/ThermalZoneState.h"

#include <QCoreApplication>

namespace {

// Sleep and wake and the power assertions of a real machine, from logind through the module beside
// the service; without the module, none of them, and the log says so.
platform::logind::LogindLayers logindLayers(ServiceLog& log) {
    const QString path =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(platform::logind::kModuleFileName);
    QString why;
    if (auto layers = platform::logind::loadLogindLayers(path, &why))
        return *layers;
    log.logEvent(QStringLiteral("⚠️ [STARTUP] No sleep notices and no power assertions: %1").arg(why));
    return platform::logind::absentLogindLayers();
}

// The sleep notices, power assertions, console user and pmset's readings of the machine the
// service runs on; gives the battery reader's own registration for wake (none on the simulated
// Mac, where it makes its own).
std::shared_ptr<platform::power::SystemPower> usePowerLayers(DaemonEnvironment& environment, bool realBattery,
                                                             const std::function<void(const QString&)>& logLine) {
    if (!realBattery) {
        // The minute's look at macOS's overrides, its power assertions and its own limit asks the
        // power-management layer itself: a request each, where running pmset would start a process.
        environment.pmsetReadings = std::make_shared<platform::pmset::MachinePmsetReadings>();
        environment.systemPower = std::make_shared<platform::power::MachineSystemPower>();
        environment.consoleUser = std::make_shared<platform::power::MachineConsoleUser>();
        environment.powerAssertions = std::make_shared<platform::power::MachinePowerAssertions>();
        return nullptr;
    }
    // logind's sleep notices, its inhibitors as the power assertions, and the user of its seat's
    // active session as the console user: nothing on this path may reach for the simulated Mac,
    // whose event stream would retry its missing socket every second.
    const platform::logind::LogindLayers logind = logindLayers(*environment.log);
    environment.pmsetReadings = logind.makeReadings();
    environment.consoleUser = logind.makeConsoleUser();
    environment.systemPower = logind.makeSystemPower(logLine);
    // A calibration keeps the machine from idle sleep through logind; the simulated Mac's
    // assertions would be a failed connection at each.
    environment.powerAssertions = logind.makePowerAssertions(logLine);
    // Its lack is told once, by the service's own registration.
    return logind.makeSystemPower({});
}

// The battery's readings, its smart-battery figures and the thermal state.
void useBatteryReaders(DaemonEnvironment& environment, bool realBattery,
                       std::shared_ptr<platform::power::SystemPower> readerSystemPower) {
    platform::Scheduler& scheduler = *environment.scheduler;
    // The reader and the smart battery read the battery's one registry entry on each poll, a moment
    // apart: the second read takes the first.
    std::shared_ptr<platform::power::BatteryReadouts> readouts;
    std::shared_ptr<platform::power::BatteryRegistry> registry;
    std::shared_ptr<platform::power::PowerSources> sources;
    std::shared_ptr<platform::power::PowerSources> smartBatterySources;
    if (realBattery) {
        const auto supplies = std::make_shared<platform::power::PowerSupplySources>();
        readouts = supplies;
        registry = supplies;
        sources = supplies;
        smartBatterySources = std::make_shared<platform::power::PowerSupplySources>();
    } else {
        readouts = std::make_shared<platform::power::MachineBatteryReadouts>();
        registry = std::make_shared<platform::power::MachineBatteryRegistry>();
        sources = std::make_shared<platform::power::MachinePowerSources>();
        smartBatterySources = std::make_shared<platform::power::MachinePowerSources>();
    }
    const auto batteryEntry = std::make_shared<RecentBatteryEntry>(readouts, registry, scheduler);
    // A laptop's thermal state from its thermal zones (or hardware monitors), which are read again at
    // each of the battery's readings: most send no event when only their temperature moves.
    const auto zones = realBattery ? std::make_shared<platform::thermal::ThermalZoneState>() : nullptr;
    // Each reading is one short request to the machine, and every reading goes to the main queue: it
    // is taken there, so a poll wakes the service for its timer and that request, and no other thread.
    environment.batteryReadings = std::make_shared<BatteryServiceReadings>(
        std::make_shared<BatteryHardwareService>(
            sources, batteryEntry, std::move(readerSystemPower), scheduler,
            std::make_shared<platform::MainQueueStrand>(scheduler, QStringLiteral("app.brenmoralix.iokit"))),
        zones ? std::function<void()>([zones] { zones->lookAgain(); }) : std::function<void()>());
    environment.thermalReadings = std::make_shared<ThermalServiceReadings>(
        zones ? std::make_shared<ThermalMonitorService>(zones) : std::make_shared<ThermalMonitorService>());
    environment.smartBattery = std::make_shared<SmartBattery>(batteryEntry, smartBatterySources);
}

// Notices and the calendar of the console user's session go through the agent beside the service,
// one run per use: the session bus and the calendar parser stay out of the service.
void useUserAgent(DaemonEnvironment& environment) {
    platform::Scheduler& scheduler = *environment.scheduler;
    const platform::UserAgentProgram agent(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                               QLatin1String(platform::UserAgentProgram::programName),
                                           environment.processRunner, environment.consoleUser);
    // Installed before anything asks for the process's centre; lives for the process.
    platform::notifications::NotificationCenter::setCurrent(
        new platform::notifications::UserAgentNotificationCenter(agent, scheduler));
    NotificationManager::shared().usePreferences(*environment.preferences);
    environment.notices = std::make_shared<NotificationManagerNotices>(NotificationManager::shared());

    // The console user's calendar, for the travel plans (the service holds no trigger rules).
    auto travel = std::make_shared<ServiceTravelPlanning>(
        scheduler, environment.preferences,
        std::make_shared<platform::calendar::ConsoleUserEventStore>(environment.consoleUser, agent, scheduler),
        [log = environment.log](const QString& line) { log->logEvent(line); });
    environment.calendarContext = travel->calendarContext();
    environment.travelPlanning = travel;
}

// Clients must be the application signed by our team, verified against the trust anchor installed
// with the programs; without an anchor every client is refused. The check runs as a program beside
// the service, so the cryptography it needs is not kept in the service all day.
platform::identity::PeerRequirement clientRequirement(std::shared_ptr<platform::ProcessRunner> processRunner) {
    platform::identity::PeerRequirement requirement;
    requirement.requirement = applicationRequirement();
    requirement.verifier = std::make_shared<platform::identity::VerifierProgram>(
        QCoreApplication::applicationDirPath() + QLatin1Char('/') +
            QLatin1String(platform::identity::VerifierProgram::programName),
        platform::identity::installedTrustAnchorPath(), std::move(processRunner));
    requirement.kind = platform::identity::CodeKind::Bundle;
    return requirement;
}

} // namespace

DaemonEnvironment makeProductionEnvironment() {
    DaemonEnvironment environment;
    platform::Scheduler& scheduler = platform::Scheduler::shared();
    environment.scheduler = &scheduler;
    environment.log = std::make_shared<ServiceLog>(scheduler);
    // A preferences file the disk could not take is the service's news too: it goes in its log.
    environment.log->takePlatformErrors();
    environment.preferences = std::make_shared<platform::FilePreferences>(
        platform::paths::Domain::Service, QString(platform::preferenceDomains::service), scheduler);
    // A laptop's battery where the machine has one and nothing asks for the simulated Mac.
    const MachineChoice machine = chooseMachine(*environment.preferences);
    const bool realBattery = machine.backend == MachineBackend::powerSupplyClass;
    // First in the log of this run: which machine, and what it offers and lacks.
    for (const QString& line : machine.report())
        environment.log->logEvent(line);
    if (QString error; !publishMachineDescription(machine, &error))
        environment.log->logEvent(QStringLiteral("⚠️ [STARTUP] The machine's description for status requests "
                                                 "could not be written: %1")
                                      .arg(error));
    if (realBattery)
        environment.systemInfo = std::make_shared<platform::HostSystemInfo>();
    else
        environment.systemInfo = std::make_shared<platform::machine::MachineSystemInfo>();
    environment.processRunner = std::make_shared<platform::SystemProcessRunner>();
    const auto logLine = [log = environment.log](const QString& line) { log->logEvent(line); };
    auto readerSystemPower = usePowerLayers(environment, realBattery, logLine);
    if (realBattery)
        environment.rechargeBand =
            std::make_shared<std::atomic<int>>(int(contract::settings::defaults::customHysteresis));
    environment.makeSmcClient = smcClientMaker(machine, logLine, environment.rechargeBand);
    environment.distributedNotifications = std::make_shared<platform::power::MachineDistributedNotifications>();
    environment.folderWatch = std::make_shared<platform::SystemFolderWatch>();
    // macOS's limit and the Battery-settings preference are changed through the same layer: a
    // settings push starts no process. A laptop's own limit is its battery's end threshold.
    if (realBattery)
        environment.nativeLimitProvider = std::make_shared<PowerSupplyLimitProvider>();
    else
        environment.nativeLimitProvider = std::make_shared<PmsetProvider>(
            scheduler, environment.processRunner, environment.consoleUser, PmsetProvider::LogSink{},
            environment.pmsetReadings, std::make_shared<platform::pmset::MachineToolLayer>());
    environment.powerDrainMonitor = std::make_shared<PowerDrainMonitor>(scheduler, logLine);
    useBatteryReaders(environment, realBattery, std::move(readerSystemPower));
    environment.insight = std::make_shared<BatteryIntelligenceEngine>(scheduler, *environment.preferences, logLine);
    environment.history = std::make_shared<AnalyticsStoreHistory>(AnalyticsStore::shared());
    environment.releaseFreeMemory = platform::memory::releaseFreePages;
    useUserAgent(environment);
    environment.clientRequirement = clientRequirement(environment.processRunner);
    return environment;
}
