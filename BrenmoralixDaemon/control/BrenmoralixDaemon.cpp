/*
 * Builds the service out of replaceable parts, keeps the battery state they share, and stands
 * between client connections and the modules that act on the hardware. create() constructs and
 * then initializes; start() publishes the listener, opens the SMC connection and brings the
 * hardware into line with the stored limit; terminate() gives charging back to the system.
 * Readings and client commands are posted to the main queue through onMain(), while SMC access is
 * sent to smcQueue_. A client call passes guardAuthorizedClient(), then for many commands a rate
 * limit, and then reaches its module.
 */
#include "BrenmoralixDaemon/control/BrenmoralixDaemon.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "core/contract/JsonCoding.h"
#include "platform/identity/Requirement.h"

#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

const QString kRateLimitedMessage = QStringLiteral("Rate limited — called too soon");

// Clamps while the number is still 64 bits wide and narrows afterwards: a limit of 300 becomes
// 100, where narrowing first would wrap it to 44. The bounds come from the caller because the BCLM
// write uses 20 to 100 and the CHLS write 10 to 100.
std::uint8_t clampedPercent(double limit, int low, int high) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(wholePercent(limit), low, high));
}

} // namespace

// --- construction --------------------------------------------------------------------------------

BrenmoralixDaemon::BrenmoralixDaemon(DaemonEnvironment environment)
    : signingRequirement(applicationRequirement().text()), batteryState(initialBatteryState()),
      environment_(std::move(environment)),
      scheduler_(environment_.scheduler ? *environment_.scheduler : platform::Scheduler::shared()),
      log_(environment_.log ? environment_.log : std::make_shared<ServiceLog>(scheduler_)), rateLimits_(scheduler_),
      clientRequirement_(environment_.clientRequirement) {
    // Only the parts handled below get a default here; processRunner, systemPower and
    // makeSmcClient are used as they come, so they must be set in the environment by then. A part
    // that was passed in is kept, which lets a caller replace one module and take the rest as they
    // are.
    auto& e = environment_;
    if (!e.batteryReadings)
        e.batteryReadings = std::make_shared<BatteryReadings>();
    if (!e.thermalReadings)
        e.thermalReadings = std::make_shared<ThermalReadings>();
    if (!e.history)
        e.history = std::make_shared<BatteryHistory>();
    if (!e.notices)
        e.notices = std::make_shared<ServiceNotices>();
    if (!e.stateAssembly)
        e.stateAssembly = std::make_shared<StateAssembly>();
    if (!e.chargeControl)
        e.chargeControl = std::make_shared<ChargeControl>();
    if (!e.settingsIngestion)
        e.settingsIngestion = std::make_shared<SettingsIngestion>();
    if (!e.nativeLimitManager)
        e.nativeLimitManager = std::make_shared<NativeChargeLimitProvider>();
    if (!e.calibration)
        e.calibration = std::make_shared<CalibrationControl>();
    if (!e.travelPlanning)
        e.travelPlanning = std::make_shared<TravelPlanning>();
    if (!e.powerDrainMonitor)
        e.powerDrainMonitor = std::make_shared<PowerDrainTelemetry>();
    if (!e.calendarContext)
        e.calendarContext = std::make_shared<CalendarContext>();
    smcQueue_ = std::make_shared<SMCQueue>(scheduler_, std::make_shared<SMCManager>(e.makeSmcClient()));
    utilityQueue_ = scheduler_.makeSerialQueue(QStringLiteral("app.brenmoralix.travel"));
    registerBrenmoralixRecordTypes();
}

BrenmoralixDaemon::~BrenmoralixDaemon() {
    travelReharvestTimer_.cancel();
    if (listener_)
        listener_->invalidate();
}

// Two steps, because weak_from_this() is empty while the constructor runs: initialize() hands weak
// references to the timer and the monitors, and these would never reach the service if taken
// before a shared_ptr owns it.
std::shared_ptr<BrenmoralixDaemon> BrenmoralixDaemon::create(DaemonEnvironment environment) {
    std::shared_ptr<BrenmoralixDaemon> service(new BrenmoralixDaemon(std::move(environment)));
    service->initialize();
    return service;
}

// The record a client gets if it asks before any reading or setting has been merged in. Its limit
// of 80 and its travel values are starting points, not read from the preferences.
KXBatteryState BrenmoralixDaemon::initialBatteryState() {
    KXBatteryState state;
    state.percentage = 50;
    state.isCharging = false;
    state.powerSource = QStringLiteral("Battery");
    state.thermalState = QStringLiteral("Nominal");
    state.customChargeLimit = 80;
    state.customHysteresis = 2;
    state.timeToFull = -1;
    state.timeToEmpty = -1;
    state.dischargeTarget = 80;
    state.calibrationPhase = QStringLiteral("idle");
    state.sailingLimit = 80;
    state.sailingHysteresis = 5;
    state.sailingState = QStringLiteral("idle");
    state.calibrationAutoWindowMode = QStringLiteral("systemManaged");
    state.calibrationAutoStartHour = 22;
    state.calibrationAutoEndHour = 7;
    state.travelPrecisionEnabled = false;
    state.travelAirportBufferMinutes = 120;
    state.travelAdditionalCushionMinutes = 15;
    return state;
}

// Accepts 20 and 100 themselves and refuses 19.9 or 101. An absent value is taken as 0 and so
// falls outside the range, and NaN fails both comparisons; either way initialize() leaves the
// limit it already has in force.
std::optional<double> BrenmoralixDaemon::adoptableStoredLimit(std::optional<double> stored) {
    const double value = stored.value_or(0);
    if (value >= 20 && value <= 100)
        return value;
    return std::nullopt;
}

void BrenmoralixDaemon::initialize() {
    if (const auto stored = adoptableStoredLimit(preferences().doubleValue(kChargeLimitKey)))
        customChargeLimit = *stored;
    logEvent(QStringLiteral("Daemon initialized (Simulation Mode: %1)")
                 .arg(isSimulationMode ? QStringLiteral("true") : QStringLiteral("false")));
    // Saved calibration and travel settings are loaded ahead of the timer and the monitoring, so
    // the first reading and the first reharvest meet the restored state and not the defaults.
    calibration().restoreCalibrationStateIfNeeded(*this);
    calibration().loadAutomationSettings(*this);
    loadTravelAutomationSettings();
    startTravelReharvestTimer();
    startHardwareMonitoring();
}

bool BrenmoralixDaemon::isAppleSilicon() const {
    return systemInfo().isAppleSilicon();
}

bool BrenmoralixDaemon::forceSmartSystemMode() const {
    return preferences().boolValue(kForceSmartSystemModeKey).value_or(false);
}

void BrenmoralixDaemon::onMain(std::function<void(BrenmoralixDaemon&)> work) {
    // The closure holds no owning reference, so posted work cannot keep the service alive. If the
    // service is gone when the work's turn comes, the work is dropped, and a reply captured in it
    // is not called.
    scheduler_.post([weak = weak_from_this(), work = std::move(work)] {
        if (const auto self = weak.lock())
            work(*self);
    });
}

// --- start ---------------------------------------------------------------------------------------

bool BrenmoralixDaemon::start() {
    platform::ipc::ConnectionOptions options;
    options.scheduler = &scheduler_;
    options.socketDir = environment_.socketDir;
    listener_ = std::make_unique<platform::ipc::Listener>(kServiceName, options);
    listener_->setAcceptHandler([weak = weak_from_this()](const platform::ipc::ConnectionPtr& connection) {
        const auto self = weak.lock();
        return self && self->acceptConnection(connection);
    });
    QString listenError;
    const bool published = listener_->resume(&listenError);
    if (!published) {
        // The battery still needs its limit held, so the service goes on without clients.
        logEvent(QStringLiteral("❌ [XPC] Could not publish %1: %2").arg(kServiceName, listenError));
        listener_.reset();
    }

    // Waiting on the SMC queue settles the connection and smcFirmware_ before the probe and the
    // limit writes below. When the open fails, smcFirmware_ keeps its earlier value and the start
    // goes on, since the later reads and writes report errors of their own.
    smcQueue_->sync([this](SMCManager& smc) {
        const SMCStatus opened = smc.open();
        if (opened) {
            smcFirmware_ = {smc.isTahoeFirmware(), smc.isCHLSAvailable(), smc.isForceDischargeAvailable()};
            logEvent(QStringLiteral("✅ Persistent SMC connection opened"));
        } else {
            logEvent(QStringLiteral("❌ Failed to open persistent SMC: ") + opened.error().errorDescription());
        }
    });

    probeHardwareAccess();

    if (chargeControl().needsHardwareOverrideDisabled(*this))
        chargeControl().disableHardwareOverrides(*this);
    else
        chargeControl().restoreHardwareOverrides(*this);

    const int limit = static_cast<int>(wholePercent(customChargeLimit));
    // Runs only when no calibration, discharge, storage mode or precision hold is under way. Just
    // a native limit below the wanted one is corrected: with 80 wanted, a reading of 60 is
    // overwritten, while 90 or no reading at all is left as it is.
    if (calibrationPhase == CalibrationPhase::idle && !isDischargeActive && !isStorageModeEnabled &&
        !isPrecisionHoldActive) {
        if (const auto native = nativeLimitManager().readBattlimit(); native && *native < customChargeLimit) {
            logEvent(QStringLiteral("[STARTUP HEAL] Hardware BCLM is %1%, user wants %2%. Force-writing correct limit.")
                         .arg(*native)
                         .arg(limit));
            cachedNativeLimit.reset();
            chargeControl().syncBCLMToHardware(*this);
        }
    }

    const bool smartSystem = forceSmartSystemMode();
    if (smartSystem) {
        nativeLimitManager().writeLimit(limit);
        logEvent(QStringLiteral("[SMART SYS] Startup: pushing Brenmoralix limit %1% to native API.").arg(limit));
        // Converted on this side of the queue, so the write carries the limit as it stood at
        // start-up even if a client changes it before the write runs. The outcome goes back
        // through onMain() for the log.
        const std::uint8_t bclm = clampedPercent(customChargeLimit, 20, 100);
        smcQueue_->async([weak = weak_from_this(), bclm, limit](SMCManager& smc) {
            const SMCStatus written = smc.writeKey(SMCManager::BCLM, bclm);
            if (const auto self = weak.lock())
                self->onMain([written, limit](BrenmoralixDaemon& service) {
                    service.logEvent(written ? QStringLiteral("[SMART SYS] Startup: wrote BCLM %1% via SMC.").arg(limit)
                                             : QStringLiteral("[SMART SYS] ERROR: startup BCLM write failed: ") +
                                                   written.error().errorDescription());
                });
        });
    }

    // Left out in smart-system mode, where the native API and the BCLM write have just been handed
    // the limit. A limit of 15 would go out as 15 here, but as 20 in the BCLM write above.
    if (!smartSystem && isAppleSilicon() && isCHLSAvailable()) {
        const std::uint8_t chls = clampedPercent(customChargeLimit, 10, 100);
        smcQueue_->async([weak = weak_from_this(), chls, limit](SMCManager& smc) {
            const SMCStatus written = smc.writeKey(SMCManager::CHLS, chls);
            if (const auto self = weak.lock())
                self->onMain([written, limit](BrenmoralixDaemon& service) {
                    service.logEvent(written ? QStringLiteral("[STARTUP] CHLS synced to stored limit %1%").arg(limit)
                                             : QStringLiteral("[STARTUP] ERROR: CHLS write failed: ") +
                                                   written.error().errorDescription());
                });
        });
    }

    // Started last, once the start-up writes have been made or queued, so that the periodic
    // enforcement does not begin ahead of them.
    chargeControl().startNativeLimitObserver(*this);
    chargeControl().startEnforcementTimer(*this);
    logEvent(QStringLiteral("BrenmoralixDaemon started — listening on ") + kServiceName);
    // False says only that no client can connect; the service is running and goes on enforcing the
    // limit either way.
    return published;
}

// --- stop ----------------------------------------------------------------------------------------

int BrenmoralixDaemon::terminate() {
    // The system's own power settings go back first, then the listener closes so that no further
    // client connects while charging is being reset.
    chargeControl().restoreSystemPowerSettings(*this);
    if (listener_)
        listener_->invalidate();

    // A connection of its own, so the reset does not depend on the state of the persistent one.
    std::optional<SMCError> failure;
    smcQueue_->sync([this, &failure](SMCManager&) {
        SMCManager resetManager(environment_.makeSmcClient());
        SMCStatus status = resetManager.open();
        // The reset is tried only on an open connection, and status keeps the first failure for
        // the log and the exit code.
        if (status)
            status = restoreFactoryCharging(resetManager);
        resetManager.close();
        if (!status)
            failure = status.error();
    });

    if (!failure) {
        // Written straight to stdout and flushed, since the exit code is returned right after and
        // the process is about to end.
        const QByteArray line =
            "[BrenmoralixDaemon] SIGTERM: SMC reset to factory defaults (charging enabled). Exiting.\n";
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    logEvent(QStringLiteral("[BrenmoralixDaemon] SIGTERM: SMC reset failed (%1). Exiting anyway.")
                 .arg(failure->errorDescription()));
    // A machine without an SMC was never limited: nothing was left behind.
    return failure->kind() == SMCError::Kind::serviceNotFound ? 0 : 1;
}

// --- helpers -------------------------------------------------------------------------------------

std::pair<bool, std::optional<QString>> BrenmoralixDaemon::runProcess(const QString& path, const QStringList& args,
                                                                      platform::Duration timeout) {
    // Waits for the process on the calling thread, up to the time-out. A process that did not
    // start gives false and no text; one that ran and failed gives false with whatever text it
    // printed, so a false flag alone does not mean there is no output.
    platform::ProcessRequest request;
    request.executable = path;
    request.arguments = args;
    request.timeout = timeout;
    const platform::ProcessResult result = environment_.processRunner->run(request);
    if (!result.started())
        return {false, std::nullopt};
    if (result.timedOut)
        logEvent(QStringLiteral("⚠️ %1 %2").arg(path, result.summary()));
    return {result.succeeded(), result.standardOutputText()};
}

QString BrenmoralixDaemon::getMacModel() const {
    const std::optional<QString> model = systemInfo().model();
    return model && !model->isEmpty() ? *model : QStringLiteral("Unknown");
}

void BrenmoralixDaemon::probeHardwareAccess() {
    const uid_t uid = systemInfo().userId();
    logEvent(QStringLiteral("Daemon startup context: UID=%1, macOS=%2, Model=%3")
                 .arg(uid)
                 .arg(systemInfo().operatingSystemVersion().text(), getMacModel()));

    // Empty only until the closure has run; sync() returns after that, which is why the
    // dereference below needs no test.
    std::optional<SMCResult<std::uint8_t>> bclm;
    smcQueue_->sync([&bclm](SMCManager& smc) { bclm = smc.readKey(SMCManager::BCLM); });
    if (*bclm) {
        logEvent(QStringLiteral("✅ [STARTUP] SMC probe OK — BCLM current value: %1%").arg(bclm->value()));
    } else {
        logEvent(QStringLiteral("⚠️ [STARTUP] SMC probe failed: ") + bclm->error().errorDescription());
        if (uid != 0)
            logEvent(
                QStringLiteral("ℹ️ Note: Not running as root (UID %1). SMC access requires daemon installed via "
                               "SMAppService.")
                    .arg(uid));
    }

    if (const auto obc = chargeControl().isOBCEnabled(*this))
        logEvent(*obc ? QStringLiteral(
                            "⚠️ [STARTUP] macOS Optimized Battery Charging is ENABLED — may overwrite charge "
                            "limits.")
                      : QStringLiteral("✅ [STARTUP] macOS Optimized Battery Charging is DISABLED — no conflict."));
    // With a limit of 100 the service holds nothing back, so a native limit has nothing to
    // conflict with and the warning is left out. Both findings are only reported here.
    if (chargeControl().isNativeChargeLimitActive(*this) && customChargeLimit < 100)
        logEvent(QStringLiteral("⚠️ [STARTUP] macOS native firmware charge limit detected (Tahoe 26.4+). This may "
                                "conflict with BCLM writes. Monitor for unexpected resets."));
}

// --- readings ------------------------------------------------------------------------------------

void BrenmoralixDaemon::startHardwareMonitoring() {
    environment_.batteryReadings->startMonitoring([weak = weak_from_this()](const SharedBatteryState& reading) {
        const auto self = weak.lock();
        if (!self)
            return;
        // The thermal field is left untouched, and the thermal callback below fills that one
        // alone, so each source reports just what it measured. The values are copied, because the
        // posted work may run after this callback has returned.
        ReadingUpdate update;
        update.percentage = reading.percentage;
        update.isCharging = reading.isCharging;
        update.powerSource = reading.powerSource;
        update.timeToFull = reading.timeToFull;
        update.timeToEmpty = reading.timeToEmpty;
        update.acWatts = reading.acWatts;
        update.batteryWatts = reading.batteryWatts;
        self->onMain([update](BrenmoralixDaemon& service) { service.updateInternalState(update); });
    });
    environment_.thermalReadings->startMonitoring([weak = weak_from_this()](const QString& thermalState) {
        const auto self = weak.lock();
        if (!self)
            return;
        ReadingUpdate update;
        update.thermalState = thermalState;
        self->onMain([update](BrenmoralixDaemon& service) { service.updateInternalState(update); });
    });
    setupSleepWakeMonitoring();
}

void BrenmoralixDaemon::setupSleepWakeMonitoring() {
    const bool registered = environment_.systemPower->registerForSystemPower(
        [weak = weak_from_this()](std::uint32_t messageType, std::int64_t argument) {
            if (const auto self = weak.lock())
                self->handleSystemPower(messageType, argument);
        });
    logEvent(registered ? QStringLiteral("[SLEEP] Sleep/wake monitoring active.")
                        : QStringLiteral("[SLEEP] Failed to register for system power notifications."));
}

// Wake returns early, as nothing waits for an answer to it; every other message ends in
// allowPowerChange(), including a sleep message when pausing on sleep is off. Without that answer
// the system would hold the change back until its own wait ran out.
void BrenmoralixDaemon::handleSystemPower(std::uint32_t messageType, std::int64_t argument) {
    if (messageType == platform::power::kMessageSystemHasPoweredOn) {
        logEvent(QStringLiteral("[WAKE] System woke — restoring threshold logic."));
        if (stopChargingOnSleep)
            notificationManager().sendSleepChargingResumedNotice();
        // Overrides are dealt with before the thresholds, so the pass below works with them
        // already off where they must be. That pass, not this handler, decides whether charging
        // resumes.
        if (chargeControl().needsHardwareOverrideDisabled(*this))
            chargeControl().disableHardwareOverrides(*this);
        chargeControl().applyThresholdLogic(*this);
        chargeControl().reCheckHardwareOverrides(*this);
        return;
    }
    if (messageType == platform::power::kMessageSystemWillSleep && stopChargingOnSleep) {
        logEvent(QStringLiteral("[SLEEP] System will sleep — pausing charging"));
        // Charging is stopped before the change is allowed, because the Mac may be asleep soon
        // afterwards.
        chargeControl().performHardwareActuation(*this, false);
        notificationManager().sendSleepChargingPausedNotice();
    }
    environment_.systemPower->allowPowerChange(argument);
}

void BrenmoralixDaemon::updateInternalState(const ReadingUpdate& update) {
    stateAssembly().updateInternalState(*this, update);
}

void BrenmoralixDaemon::notifyClients() {
    std::vector<platform::ipc::ConnectionPtr> copy;
    {
        // Copies the list and sends without the lock, so a slow client does not hold up
        // addClient(), removeClient() or guardAuthorizedClient(). The copied pointers keep the
        // connections alive for the loop; one removed meanwhile may still be called once.
        const std::lock_guard lock(clientsLock_);
        copy = clients_;
    }
    for (const auto& connection : copy)
        BrenmoralixClientProxy(connection).batteryStateDidChange(batteryState);
}

// --- travel glue ---------------------------------------------------------------------------------

void BrenmoralixDaemon::loadTravelAutomationSettings() {
    const std::optional<QByteArray> stored = preferences().bytesValue(kTravelAutomationKey);
    if (!stored)
        return;
    // Data that does not decode is treated like missing data: the settings already in memory stay.
    if (auto settings = contract::json::decode<TravelAutomationSettings>(*stored))
        travelAutomationSettings = *settings;
}

void BrenmoralixDaemon::saveTravelAutomationSettings(const TravelAutomationSettings& settings) {
    // Takes effect in memory even when encoding fails; the stored copy then stays the old one. The
    // three battery state fields are mirrored so that the next state a client receives shows them;
    // no notification is sent from here.
    travelAutomationSettings = settings;
    if (const auto encoded = contract::json::encode(settings))
        preferences().setBytes(kTravelAutomationKey, *encoded);
    batteryState.travelPrecisionEnabled = settings.isPrecisionTravelEnabled;
    batteryState.travelAirportBufferMinutes = settings.airportBufferMinutes;
    batteryState.travelAdditionalCushionMinutes = settings.additionalCushionMinutes;
}

void BrenmoralixDaemon::startTravelReharvestTimer() {
    // Each start makes a fresh token, so a chain begun earlier stops at its own cancelled one
    // instead of carrying on beside the new one.
    travelReharvestTimer_.cancel();
    travelReharvestTimer_ = platform::WorkItem::make();
    // Runs now, then every 600 s, on the utility queue; each run schedules the next.
    struct Reharvest {
        std::weak_ptr<BrenmoralixDaemon> service;
        std::shared_ptr<platform::SerialQueue> queue;
        platform::WorkItem token;
        void operator()() const {
            if (token.isCancelled())
                return;
            const auto self = service.lock();
            if (!self)
                return;
            self->travelPlanning().reharvest();
            // Queued after the harvest is done, so the 600 s count from its end and runs of one
            // chain cannot overlap. Returning above without reaching this line is what ends the
            // chain.
            queue->asyncAfter(platform::seconds(kTravelReharvestInterval), *this);
        }
    };
    utilityQueue_->async(Reharvest{weak_from_this(), utilityQueue_, travelReharvestTimer_});
}

// --- clients -------------------------------------------------------------------------------------

bool BrenmoralixDaemon::acceptConnection(const platform::ipc::ConnectionPtr& connection) {
    // Identity comes first: until it passes, the connection has no interface to call and is not in
    // clients_. A pass also means clientRequirement_ holds a value, which the dereference at the
    // end relies on.
    if (!verifyClientIdentity(connection)) {
        logEvent(
            QStringLiteral("❌ XPC rejected: invalid client identity (pid: %1)").arg(connection->processIdentifier()));
        return false;
    }
    connection->setExportedInterface(brenmoralixDaemonInterface(),
                                     [weak = weak_from_this()](const platform::ipc::IncomingCall& call) {
                                         if (const auto self = weak.lock())
                                             dispatchDaemonCall(*self, call);
                                     });
    connection->setRemoteInterface(brenmoralixClientInterface());
    addClient(connection);
    // The handler keeps a bare pointer, used only to find the entry: an owning one stored inside
    // the connection would keep the connection alive through itself.
    connection->setInvalidationHandler([weak = weak_from_this(), raw = connection.get()] {
        if (const auto self = weak.lock())
            self->removeClient(raw);
    });
    // The peer is pinned for the life of the socket; the connection checks it again as it resumes.
    connection->setPeerRequirement(*clientRequirement_);
    return true;
}

bool BrenmoralixDaemon::verifyClientIdentity(const platform::ipc::ConnectionPtr& connection) {
    logEvent(QStringLiteral("🛡️ XPC Security: Verifying client identity (SecCode)..."));
    const pid_t pid = connection->processIdentifier();
    const std::shared_ptr<platform::identity::PeerProcess> peer = connection->peerProcess();
    if (!peer || !peer->executablePath()) {
        logEvent(QStringLiteral("❌ SecCode: Failed to get executable path for PID %1").arg(pid));
        return false;
    }
    if (!clientRequirement_) {
        logEvent(QStringLiteral("❌ SecRequirement: Failed to compile requirement string"));
        return false;
    }
    const platform::identity::PeerCheck check = platform::identity::checkPeer(*peer, *clientRequirement_);
    // Only Verified returns true. The other steps differ just in the line they log, and a value
    // outside the enum falls through to the refusal after the switch.
    switch (check.step) {
    case platform::identity::PeerCheck::Step::Verified:
        logEvent(QStringLiteral("✅ SecCode: Client identity verified."));
        return true;
    case platform::identity::PeerCheck::Step::ExecutablePath:
        logEvent(QStringLiteral("❌ SecCode: Failed to get executable path for PID %1").arg(pid));
        return false;
    case platform::identity::PeerCheck::Step::EnclosingBundle:
        logEvent(QStringLiteral("❌ SecCode: Could not locate .app bundle for ") + check.executablePath);
        return false;
    case platform::identity::PeerCheck::Step::StaticCode:
        logEvent(
            QStringLiteral("❌ SecCode: Identity validation FAILED (Status: %1)").arg(check.signature.statusCode()));
        return false;
    }
    return false;
}

void BrenmoralixDaemon::addClient(const platform::ipc::ConnectionPtr& connection) {
    {
        const std::lock_guard lock(clientsLock_);
        clients_.push_back(connection);
    }
    // Called after the lock is released, because updateRelayTarget() takes clientsLock_ itself.
    updateRelayTarget();
}

void BrenmoralixDaemon::removeClient(const platform::ipc::Connection* connection) {
    {
        const std::lock_guard lock(clientsLock_);
        std::erase_if(clients_, [connection](const auto& client) { return client.get() == connection; });
    }
    updateRelayTarget();
}

// The relay target is the client that joined last. With A and then B connected it is B; when B
// leaves it becomes A, and with no client left it is set to null.
void BrenmoralixDaemon::updateRelayTarget() {
    platform::ipc::ConnectionPtr latest;
    {
        const std::lock_guard lock(clientsLock_);
        if (!clients_.empty())
            latest = clients_.back();
    }
    notificationManager().setRelayTarget(latest);
}

std::size_t BrenmoralixDaemon::clientCount() const {
    const std::lock_guard lock(clientsLock_);
    return clients_.size();
}

// Has to be called while the connection's call is being handled, before moving to the main queue,
// since Connection::current() is what names the caller. Outside a call there is none, and a
// connection already removed from clients_ is not found; both are refused and logged.
platform::ipc::ConnectionPtr BrenmoralixDaemon::guardAuthorizedClient() {
    const platform::ipc::ConnectionPtr current = platform::ipc::Connection::current();
    if (current) {
        const std::lock_guard lock(clientsLock_);
        if (std::find(clients_.begin(), clients_.end(), current) != clients_.end())
            return current;
    }
    logEvent(QStringLiteral("❌ XPC denied: unauthorized or expired client attempted destructive operation"));
    return nullptr;
}

bool BrenmoralixDaemon::checkRateLimit(const QString& method) {
    if (rateLimits_.checkRateLimit(method))
        return true;
    logEvent(QStringLiteral("[DAEMON] Rate limited %1 — called too soon").arg(method));
    return false;
}

bool BrenmoralixDaemon::rateLimitRead(const QString& method) {
    return rateLimits_.rateLimitRead(method);
}

// --- the service's methods -------------------------------------------------------------------------
// Each checks its caller on the connection's queue first; a refused read is left unanswered (the
// caller's link reports the dropped reply), a refused command answers its refusal.

void BrenmoralixDaemon::getProtocolVersion(VersionReply reply) {
    if (!guardAuthorizedClient())
        return;
    reply(kBrenmoralixProtocolVersion);
}

void BrenmoralixDaemon::getBatteryState(StateReply reply) {
    if (!guardAuthorizedClient())
        return;
    // Answered from the main queue, where the readings are merged, so a client gets a record
    // between two updates and not one half-way through.
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) { reply(service.batteryState); });
}

void BrenmoralixDaemon::getAnalyticsHistory(HistoryReply reply) {
    if (!guardAuthorizedClient())
        return;
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        // The limit thins out only the log line: the history is returned on calls that come too
        // soon as well.
        const bool logThis = service.rateLimitRead(QStringLiteral("getAnalyticsHistory"));
        const std::vector<KXHistorySnapshot> history = service.analyticsStore().getHistory();
        if (logThis)
            service.logEvent(QStringLiteral("XPC getAnalyticsHistory: returning %1 entries").arg(history.size()));
        reply(history);
    });
}

// Has no reply, so a caller refused here learns nothing back; the refusal shows only in the
// service's log.
void BrenmoralixDaemon::updateSettingsJSON(const QString& json) {
    if (!guardAuthorizedClient())
        return;
    onMain([json](BrenmoralixDaemon& service) {
        service.environment_.settingsIngestion->updateSettingsJSON(service, json);
    });
}

void BrenmoralixDaemon::toggleCharging(BoolReply reply) {
    if (!guardAuthorizedClient())
        return reply(false);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("toggleCharging")))
            return reply(false);
        service.chargeControl().toggleCharging(service, reply);
    });
}

void BrenmoralixDaemon::startDischargeMode(double targetPercentage, ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([targetPercentage, reply = std::move(reply)](BrenmoralixDaemon& service) {
        // The two refusals carry different texts, so a client can tell that waiting may help after
        // this one and not after the one above.
        if (!service.checkRateLimit(QStringLiteral("startDischargeMode")))
            return reply(false, kRateLimitedMessage);
        service.chargeControl().startDischargeMode(service, targetPercentage, reply);
    });
}

void BrenmoralixDaemon::cancelDischargeMode(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    // No rate limit, so a cancel sent right after a start gets through to the module.
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        service.chargeControl().cancelDischargeMode(service, reply);
    });
}

void BrenmoralixDaemon::startSailingMode(double limit, double hysteresis, ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([limit, hysteresis, reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("startSailingMode")))
            return reply(false, kRateLimitedMessage);
        service.chargeControl().startSailingMode(service, limit, hysteresis, reply);
    });
}

void BrenmoralixDaemon::cancelSailingMode(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("cancelSailingMode")))
            return reply(false, kRateLimitedMessage);
        service.chargeControl().cancelSailingMode(service, reply);
    });
}

void BrenmoralixDaemon::startCalibration(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("startCalibration")))
            return reply(false, kRateLimitedMessage);
        service.calibration().startCalibration(service, reply);
    });
}

void BrenmoralixDaemon::cancelCalibration(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        service.calibration().cancelCalibration(service, reply);
    });
}

void BrenmoralixDaemon::probeSMCConnection(ProbeReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, 0, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("probeSMCConnection")))
            return reply(false, 0, kRateLimitedMessage);
        // The probe passes three stages: the caller check, the main queue for the rate limit, and
        // the SMC queue for the read. The reply goes out from the SMC queue, while the log lines
        // are posted back to the main queue. The weak reference keeps a queued probe from
        // extending the service's life; if the service is gone, the client still gets an answer,
        // unlike with work dropped by onMain().
        service.smcQueue().async([weak = service.weak_from_this(), reply](SMCManager& smc) {
            const auto self = weak.lock();
            if (!self)
                return reply(false, 0, QStringLiteral("Daemon deallocated"));
            const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
            if (bclm) {
                const std::uint8_t value = bclm.value();
                self->onMain([value](BrenmoralixDaemon& s) {
                    s.logEvent(QStringLiteral("[XPC] probeSMCConnection: success, BCLM=%1%").arg(value));
                });
                return reply(true, value, std::nullopt);
            }
            const QString description = bclm.error().errorDescription();
            self->onMain([description](BrenmoralixDaemon& s) {
                s.logEvent(QStringLiteral("[XPC] probeSMCConnection: failed with ") + description);
            });
            reply(false, 0, description);
        });
    });
}

void BrenmoralixDaemon::checkOptimizedBatteryCharging(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("checkOptimizedBatteryCharging")))
            return reply(false, kRateLimitedMessage);
        service.chargeControl().checkOptimizedBatteryCharging(service, reply);
    });
}

void BrenmoralixDaemon::disableOptimizedBatteryCharging(ResultReply reply) {
    if (!guardAuthorizedClient())
        return reply(false, kUnauthorizedClient);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        service.chargeControl().disableOptimizedBatteryCharging(service, reply);
    });
}

// Tries three sources in order and stops at the first that has a value: pmset, the battery
// settings' preferences, then BCLM over the SMC. The SMC is asked only when both others gave
// nothing. Refused callers, calls that come too soon and failed reads all answer none, so none
// does not prove that no limit is set.
void BrenmoralixDaemon::readNativeChargeLimit(NativeLimitReply reply) {
    if (!guardAuthorizedClient())
        return reply(std::nullopt);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        if (!service.checkRateLimit(QStringLiteral("readNativeChargeLimit")))
            return reply(std::nullopt);
        std::optional<int> native = service.nativeLimitManager().readLimitFromPmset();
        if (!native)
            native = service.nativeLimitManager().readLimitFromBatteryUIPrefs();
        if (native)
            return reply(static_cast<qint64>(*native));
        service.smcQueue().async([weak = service.weak_from_this(), reply](SMCManager& smc) {
            if (!weak.lock())
                return reply(std::nullopt);
            const SMCResult<std::uint8_t> bclm = smc.readKey(SMCManager::BCLM);
            reply(bclm ? std::optional<qint64>(bclm.value()) : std::nullopt);
        });
    });
}

// A refused caller gets false straight away, without a trip to the main queue; an accepted one
// gets the calibration module's answer.
void BrenmoralixDaemon::blockCalibrationOverride(BoolReply reply) {
    if (!guardAuthorizedClient())
        return reply(false);
    onMain([reply = std::move(reply)](BrenmoralixDaemon& service) {
        service.calibration().blockCalibrationOverride(service, reply);
    });
}
