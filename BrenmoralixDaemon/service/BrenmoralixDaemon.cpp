#include "BrenmoralixDaemon/service/BrenmoralixDaemon.h"

#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/SettingsIngestion.h"
#include "BrenmoralixDaemon/log/ServiceText.h"
#include "platform/identity/Requirement.h"
#include "platform/ipc/IoLoop.h"
#include "platform/process/UserIdentity.h"
#include "platform/text/TextForms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// How often the caller rule's idea of the console user is brought up to date where the system
// gives no notice of its changes.
constexpr double kConsoleUserRefreshSeconds = 10;
// After a failed open the SMC is tried again after 2 s, then twice as long each time, up to 5 min.
constexpr double kSmcReopenFirstDelaySeconds = 2;
constexpr double kSmcReopenLongestDelaySeconds = 300;

std::uint8_t clampedPercent(double limit, int low, int high) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(wholePercent(limit), low, high));
}

// What a refused call answers: a command its refusal, a read nothing.
void refuse(const contract::methods::NoReply&, const QString&) {}
void refuse(const VersionReply&, const QString&) {}
void refuse(const StateReply&, const QString&) {}
void refuse(const HistoryReply&, const QString&) {}
void refuse(const BoolReply& reply, const QString&) {
    reply(false);
}
void refuse(const ResultReply& reply, const QString& why) {
    reply(false, why);
}
void refuse(const ProbeReply& reply, const QString& why) {
    reply(false, 0, why);
}
void refuse(const NativeLimitReply& reply, const QString&) {
    reply(std::nullopt);
}

// Without the layers that follow macOS's own limit, nothing is followed.
class NoDistributedNotifications final : public platform::power::DistributedNotifications {
public:
    int addObserver(const QString&, std::function<void()>) override { return 0; }
    void removeObserver(int) override {}
};
class NobodyAtTheConsole final : public platform::power::ConsoleUser {
public:
    std::optional<QString> consoleUser() override { return std::nullopt; }
    std::optional<platform::power::ConsoleAccount> consoleAccount() override { return std::nullopt; }
};
platform::power::ConsoleUser& nobodyAtTheConsole() {
    static NobodyAtTheConsole nobody;
    return nobody;
}

} // namespace

// --- construction --------------------------------------------------------------------------------

BrenmoralixDaemon::BrenmoralixDaemon(DaemonEnvironment environment)
    : environment_(std::move(environment)),
      scheduler_(environment_.scheduler ? *environment_.scheduler : platform::Scheduler::shared()),
      log_(environment_.log ? environment_.log : std::make_shared<ServiceLog>(scheduler_)), rateLimits_(scheduler_),
      heapRelease_(scheduler_, environment_.releaseFreeMemory) {
    auto& e = environment_;
    if (!e.batteryReadings)
        e.batteryReadings = std::make_shared<BatteryReadings>();
    if (!e.thermalReadings)
        e.thermalReadings = std::make_shared<ThermalReadings>();
    if (!e.history)
        e.history = std::make_shared<BatteryHistory>();
    if (!e.notices)
        e.notices = std::make_shared<ServiceNotices>();
    if (!e.nativeLimitProvider)
        e.nativeLimitProvider = std::make_shared<NativeChargeLimitProvider>();
    if (!e.insight)
        e.insight = std::make_shared<BatteryInsight>();
    if (!e.smartBattery)
        e.smartBattery = std::make_shared<SmartBattery>(nullptr, nullptr);
    if (!e.travelPlanning)
        e.travelPlanning = std::make_shared<TravelPlanning>();
    if (!e.powerDrainMonitor)
        e.powerDrainMonitor = std::make_shared<PowerDrainTelemetry>();
    if (!e.calendarContext)
        e.calendarContext = std::make_shared<CalendarContext>();
    if (!e.powerAssertions)
        e.powerAssertions = std::make_shared<platform::power::RefusedPowerAssertions>();
    if (!e.distributedNotifications)
        e.distributedNotifications = std::make_shared<NoDistributedNotifications>();
    if (!e.folderWatch)
        e.folderWatch = std::make_shared<platform::ManualFolderWatch>();
    if (!e.pmsetReadings)
        e.pmsetReadings = std::make_shared<system_tool::ToolPmsetReadings>(
            e.processRunner, [log = log_](const QString& line) { log->logEvent(QStringLiteral("⚠️ ") + line); });
    smcQueue_ = std::make_shared<SMCQueue>(scheduler_, std::make_shared<SMCManager>(e.makeSmcClient()));
    registerBrenmoralixRecordTypes();
}

BrenmoralixDaemon::~BrenmoralixDaemon() {
    stopFollowingConsoleUser();
    smcReopen_.cancel();
    if (listener_)
        listener_->invalidate();
}

std::shared_ptr<BrenmoralixDaemon> BrenmoralixDaemon::create(DaemonEnvironment environment) {
    std::shared_ptr<BrenmoralixDaemon> service(new BrenmoralixDaemon(std::move(environment)));
    service->initialize();
    return service;
}

std::optional<double> BrenmoralixDaemon::adoptableStoredLimit(std::optional<double> stored) {
    if (stored && contract::settings::within(contract::settings::ranges::customChargeLimit, *stored))
        return stored;
    return std::nullopt;
}

void BrenmoralixDaemon::initialize() {
    BRX_ASSERT_MAIN_QUEUE(scheduler_);
    auto& e = environment_;
    ChargeSettings initial;
    if (const auto stored = adoptableStoredLimit(e.preferences->doubleValue(settings::kChargeLimitKey)))
        initial.customChargeLimit = *stored;
    // Work the components queue holds the service weakly: none of it outlives the service.
    const ServiceLifetime lifetime = weak_from_this();
    ServiceComponents::Collaborators collaborators{
        scheduler_,
        *log_,
        *smcQueue_,
        *e.preferences,
        *e.systemInfo,
        *e.processRunner,
        *e.pmsetReadings,
        *e.notices,
        *e.history,
        *e.insight,
        *e.smartBattery,
        *e.travelPlanning,
        *e.powerDrainMonitor,
        *e.calendarContext,
        *e.nativeLimitProvider,
        *e.powerAssertions,
        [weak = weak_from_this()](const KXBatteryState& record) {
            if (const auto self = weak.lock())
                self->notifyClients(record);
        },
        [weak = weak_from_this()](const QString& phase, double percentage, qint64 minutes) {
            if (const auto self = weak.lock())
                self->sendCalibrationProgress(phase, percentage, minutes);
        },
        lifetime,
        *e.distributedNotifications,
        *e.folderWatch,
        e.consoleUser ? *e.consoleUser : nobodyAtTheConsole(),
        e.standIns,
    };
    SettingsInForce::Follower followSettings;
    if (e.rechargeBand)
        followSettings = [band = e.rechargeBand](const ChargeSettings& settings) {
            band->store(int(std::lround(settings.customHysteresis)));
        };
    components_ = std::make_unique<ServiceComponents>(std::move(collaborators), initial, std::move(followSettings));

    // Always false: the service drives the real hardware; the flag is shown in this line only.
    logEvent(QStringLiteral("Daemon initialized (Simulation Mode: false)"));
    components_->calibration().probe();
    components_->adaptive().probe();
    components_->travel().probe();
    components_->travel().activate();
    startHardwareMonitoring();
}

void BrenmoralixDaemon::onMain(std::function<void(BrenmoralixDaemon&)> work) {
    scheduler_.post([weak = weak_from_this(), work = std::move(work)] {
        if (const auto self = weak.lock())
            work(*self);
    });
}

// --- start ---------------------------------------------------------------------------------------

bool BrenmoralixDaemon::start() {
    BRX_ASSERT_MAIN_QUEUE(scheduler_);
    platform::ipc::ConnectionOptions options;
    options.scheduler = &scheduler_;
    options.socketDir = environment_.socketDir;
    // A client's message only passes the client check and hops to the main queue: that runs on the
    // I/O thread that read it, so a call wakes no thread but the main queue's.
    options.queue = platform::ipc::ioThreadQueue();
    // The protocol's description lives as long as the service: made now, with the rest of what
    // lasts, rather than in the first client's visit among the blocks that the visit frees, where
    // it would keep their pages from going back.
    brenmoralixDaemonInterface();
    brenmoralixClientInterface();
    listener_ = std::make_unique<platform::ipc::Listener>(kServiceName, options);
    // The caller's account first, then the signed code, off the queue that accepts clients (see
    // platform/identity/README.md).
    if (environment_.consoleUser) {
        followConsoleUser();
        listener_->setCallerRule(platform::identity::CallerRule::forThisProcess([uid = consoleUid_] {
            const std::int64_t value = uid->load();
            return value < 0 ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(value));
        }));
    }
    listener_->setPeerCheck(
        [weak = weak_from_this()](const platform::ipc::ConnectionPtr& connection) {
            const auto self = weak.lock();
            return self && self->checkClient(connection, false).value_or(false);
        },
        [weak = weak_from_this()](const platform::ipc::ConnectionPtr& connection) -> std::optional<bool> {
            const auto self = weak.lock();
            return self ? self->checkClient(connection, true) : std::optional(false);
        });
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

    watchSmcConnection();
    const SMCStatus opened = smcQueue_->open();
    if (opened) {
        logEvent(QStringLiteral("✅ Persistent SMC connection opened"));
    } else {
        logEvent(QStringLiteral("❌ Failed to open persistent SMC: ") + opened.error().errorDescription());
        // Without the SMC the battery is left as it is: keep trying rather than wait for a restart.
        reopenSmcAfter(platform::seconds(kSmcReopenFirstDelaySeconds));
    }

    probeHardwareAccess();

    ServiceComponents& c = *components_;
    // A run that was killed or crashed never switched its force-discharge off; a restored
    // calibration run that discharges keeps it, and takes up its hardware state again now that the
    // SMC is open.
    c.sailing().clearLeftoverForceDischarge(c.calibration().status().phase == CalibrationPhase::dischargingToLow);
    c.calibration().activate();
    c.sailing().resumeAfterRestart();
    // The user's settings as the application last sent them, before any client comes: the
    // application may be long in coming back.
    c.ingestion().restoreKeptRecord();
    if (c.charge().needsHardwareOverrideDisabled())
        c.nativeLimit().disableHardwareOverrides();
    else
        c.nativeLimit().restoreHardwareOverrides();

    pushStoredLimitAtStart();

    c.nativeLimit().activate();
    c.enforcement().activate();
    // Without its name published no client can reach it: the line says so rather than that it listens.
    logEvent(QString::fromUtf8(published ? "BrenmoralixDaemon started — listening on "
                                         : "BrenmoralixDaemon started — not listening on ") +
             kServiceName);
    return published;
}

void BrenmoralixDaemon::watchSmcConnection() {
    smcQueue_->sync([weak = weak_from_this(), scheduler = &scheduler_](SMCManager& smc) {
        smc.setConnectionLostHandler([weak, scheduler](const SMCError& error) {
            scheduler->post([weak, why = error.errorDescription()] {
                if (const auto self = weak.lock())
                    self->smcConnectionLost(why);
            });
        });
    });
}

void BrenmoralixDaemon::smcConnectionLost(const QString& why) {
    BRX_ASSERT_MAIN_QUEUE(scheduler_);
    if (smcReopening_)
        return;
    logEvent(QStringLiteral("❌ Persistent SMC connection lost (%1); opening it again").arg(why));
    reopenSmcAfter(platform::seconds(kSmcReopenFirstDelaySeconds));
}

void BrenmoralixDaemon::reopenSmcAfter(platform::Duration delay) {
    smcReopen_.cancel();
    smcReopening_ = true;
    smcReopen_ = scheduler_.postAfter(delay, [weak = weak_from_this(), delay] {
        const auto self = weak.lock();
        if (!self)
            return;
        const SMCStatus opened = self->smcQueue_->open();
        if (!opened) {
            // An attempt made at once (a battery that appeared) goes on from the first back-off.
            const platform::Duration next =
                std::clamp<platform::Duration>(delay * 2, platform::seconds(kSmcReopenFirstDelaySeconds),
                                               platform::seconds(kSmcReopenLongestDelaySeconds));
            self->logEvent(QStringLiteral("❌ Failed to open persistent SMC: %1 (next try in %2 s)")
                               .arg(opened.error().errorDescription())
                               .arg(std::chrono::duration_cast<std::chrono::seconds>(next).count()));
            self->reopenSmcAfter(next);
            return;
        }
        self->smcReopening_ = false;
        self->logEvent(QStringLiteral("✅ Persistent SMC connection opened"));
        self->pushStoredLimitAtStart();
        // What was decided while the SMC was away (or before it went) may never have reached it.
        self->components_->charge().reapplyLastDecision();
        self->components_->charge().applyThresholdLogic();
    });
}

// The start-up heal of macOS's limit, then the limit in force pushed to BCLM (macOS's limit as the
// primary control) or to CHLS: the user's, or the one a mode taken up holds (a calibration's phase, a
// top-up), which is what the SMC held before the restart too.
void BrenmoralixDaemon::pushStoredLimitAtStart() {
    // A battery that is only read takes no limit: nothing to push.
    if (smcQueue_->firmware().readsOnly)
        return;
    ServiceComponents& c = *components_;
    const double userLimit = c.settings()->customChargeLimit;
    const double inForce = effectiveHardwareChargeLimit(c.charge().chargeModes());
    const int limit = static_cast<int>(wholePercent(inForce));
    const bool modeInForce = c.calibration().status().phase != CalibrationPhase::idle ||
                             c.sailing().modes().isDischargeActive || c.settings()->isStorageModeEnabled ||
                             c.nativeLimit().hold().isActive;
    if (!modeInForce) {
        // A limit below the user's would stop the charge short; on a laptop, whose threshold is the
        // control itself, one above it would let the firmware charge past it should the service end
        // before its first charge decision.
        const NativeChargeLimitProvider& provider = *environment_.nativeLimitProvider;
        if (const auto native = environment_.nativeLimitProvider->readBattlimit();
            native && (*native < userLimit || (provider.isTheHeldLimit() && *native != limit))) {
            logEvent(QStringLiteral("[STARTUP HEAL] Hardware BCLM is %1%, user wants %2%. Force-writing correct limit.")
                         .arg(*native)
                         .arg(wholePercent(userLimit)));
            c.nativeLimit().forgetCachedLimit();
            c.charge().syncBCLMToHardware();
        }
    }

    const bool smartSystem = c.nativeLimit().forceSmartSystemMode();
    if (smartSystem) {
        environment_.nativeLimitProvider->writeLimit(limit);
        logEvent(QStringLiteral("[SMART SYS] Startup: pushing Brenmoralix limit %1% to native API.").arg(limit));
        const std::uint8_t bclm = clampedPercent(inForce, 20, 100);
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

    if (!smartSystem && environment_.systemInfo->isAppleSilicon() && smcQueue_->firmware().isCHLSAvailable) {
        const std::uint8_t chls = clampedPercent(inForce, 10, 100);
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
}

// --- stop ----------------------------------------------------------------------------------------

int BrenmoralixDaemon::terminate(Stop stop) {
    // Before the persistent SMC connection closes, so that CH0I is switched off on it too.
    components_->sailing().releaseDischargeAssertion();
    // For a restart the limit, macOS's own among it, stays as it is for the next start: only the
    // persistent connection goes.
    if (stop == Stop::forGood)
        components_->nativeLimit().restoreSystemPowerSettings();
    else
        smcQueue_->sync([](SMCManager& smc) { smc.close(); });
    stopFollowingConsoleUser();
    smcReopen_.cancel();
    if (listener_)
        listener_->invalidate();
    if (stop == Stop::forRestart) {
        // The service manager's step after the end lifts the forcing keys; the next start takes over.
        logEvent(QStringLiteral("[BrenmoralixDaemon] Stopping for a restart: the limit stays in force. Exiting."));
        return 0;
    }

    // A connection of its own, so the reset does not depend on the state of the persistent one.
    std::vector<SMCError> failures;
    smcQueue_->sync(
        [this, &failures](SMCManager&) { failures = resetToFactoryCharging(environment_.makeSmcClient()); });

    if (failures.empty()) {
        const QByteArray line =
            "[BrenmoralixDaemon] SIGTERM: SMC reset to factory defaults (charging enabled). Exiting.\n";
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
        return 0;
    }
    logEvent(QStringLiteral("[BrenmoralixDaemon] SIGTERM: SMC reset failed (%1). Exiting anyway.")
                 .arg(describeFailures(failures)));
    return wasNeverLimited(failures) ? 0 : 1;
}

// --- helpers -------------------------------------------------------------------------------------

std::pair<bool, std::optional<QString>> BrenmoralixDaemon::runProcess(const QString& path, const QStringList& args,
                                                                      platform::Duration timeout) {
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
    const std::optional<QString> model = environment_.systemInfo->model();
    return model && !model->isEmpty() ? *model : QStringLiteral("Unknown");
}

void BrenmoralixDaemon::probeHardwareAccess() {
    const uid_t uid = environment_.systemInfo->userId();
    const platform::SystemInfo& system = *environment_.systemInfo;
    // A Linux machine's version is its kernel's, and named so.
    logEvent(QStringLiteral("Daemon startup context: UID=%1, %2=%3, Model=%4")
                 .arg(uid)
                 .arg(system.isMacOS() ? QStringLiteral("macOS") : QStringLiteral("Linux"),
                      system.operatingSystemVersion().text(), getMacModel()));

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

    NativeLimitObserver& nativeLimit = components_->nativeLimit();
    if (const auto obc = nativeLimit.isOBCEnabled())
        logEvent(*obc ? QStringLiteral(
                            "⚠️ [STARTUP] macOS Optimized Battery Charging is ENABLED — may overwrite charge "
                            "limits.")
                      : QStringLiteral("✅ [STARTUP] macOS Optimized Battery Charging is DISABLED — no conflict."));
    if (nativeLimit.isNativeChargeLimitActive() && components_->settings()->customChargeLimit < 100)
        logEvent(QStringLiteral("⚠️ [STARTUP] macOS native firmware charge limit detected (Tahoe 26.4+). This may "
                                "conflict with BCLM writes. Monitor for unexpected resets."));
}

// --- readings ------------------------------------------------------------------------------------

void BrenmoralixDaemon::startHardwareMonitoring() {
    environment_.batteryReadings->startMonitoring([weak = weak_from_this()](const SharedBatteryState& reading) {
        const auto self = weak.lock();
        if (!self)
            return;
        const ReadingUpdate update = ReadingUpdate::fromBattery(reading);
        self->onMain([update](BrenmoralixDaemon& service) {
            // A battery that was not there when the SMC was last tried (a laptop started without
            // it): the SMC is opened again at once, not at the next try of its back-off.
            if (!std::exchange(service.batteryRead_, true) && service.smcReopening_)
                service.reopenSmcAfter(platform::Duration::zero());
            service.components_->charge().updateInternalState(update);
        });
    });
    environment_.thermalReadings->startMonitoring([weak = weak_from_this()](const QString& thermalState) {
        const auto self = weak.lock();
        if (!self)
            return;
        ReadingUpdate update;
        update.thermalState = thermalState;
        self->onMain(
            [update](BrenmoralixDaemon& service) { service.components_->charge().updateInternalState(update); });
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

void BrenmoralixDaemon::handleSystemPower(std::uint32_t messageType, std::int64_t argument) {
    BRX_ASSERT_MAIN_QUEUE(scheduler_);
    ServiceComponents& c = *components_;
    const bool stopChargingOnSleep = c.settings()->stopChargingOnSleep;
    if (messageType == platform::power::kMessageSystemHasPoweredOn) {
        c.charge().setSleepPause(false);
        logEvent(QStringLiteral("[WAKE] System woke — restoring threshold logic."));
        if (stopChargingOnSleep)
            environment_.notices->send(notice::SleepChargingResumed{});
        if (c.charge().needsHardwareOverrideDisabled())
            c.nativeLimit().disableHardwareOverrides();
        c.charge().applyThresholdLogic();
        c.nativeLimit().reCheckHardwareOverrides();
        return;
    }
    if (messageType == platform::power::kMessageSystemWillSleep && stopChargingOnSleep) {
        logEvent(QStringLiteral("[SLEEP] System will sleep — pausing charging"));
        c.charge().setSleepPause(true);
        c.charge().performHardwareActuation(false);
        environment_.notices->send(notice::SleepChargingPaused{});
        acknowledgeSleepAfterQueuedWrites(argument);
        return;
    }
    environment_.systemPower->allowPowerChange(argument);
}

void BrenmoralixDaemon::acknowledgeSleepAfterQueuedWrites(std::int64_t argument) {
    // The SMC queue runs its jobs in order: a job queued after the inhibit write runs once the
    // write is done. The machine must not wait for a queue that hangs, though: past the bound the
    // sleep is allowed all the same. Whichever comes first answers; the other does nothing.
    auto answered = std::make_shared<bool>(false);
    const auto allow = [weak = weak_from_this(), answered, argument] {
        const auto self = weak.lock();
        if (!self || *answered)
            return;
        *answered = true;
        self->environment_.systemPower->allowPowerChange(argument);
    };
    scheduler_.postAfter(kSleepAcknowledgementBound, allow);
    smcQueue_->async([scheduler = &scheduler_, allow](SMCManager&) { scheduler->post(allow); });
}

std::vector<platform::ipc::ConnectionPtr> BrenmoralixDaemon::clientsNow() const {
    const std::lock_guard lock(clientsLock_);
    return clients_;
}

void BrenmoralixDaemon::notifyClients(const KXBatteryState& record) {
    for (const auto& connection : statePush_.recipients(record, clientsNow()))
        BrenmoralixClientProxy(connection).batteryStateDidChange(record);
}

void BrenmoralixDaemon::sendCalibrationProgress(const QString& phase, double percentage, qint64 minutes) {
    // A client that does not take progress is skipped by its proxy.
    for (const auto& connection : clientsNow())
        BrenmoralixClientProxy(connection).calibrationProgressDidUpdate(phase, percentage, minutes);
}

// --- clients -------------------------------------------------------------------------------------

void BrenmoralixDaemon::followConsoleUser() {
    const auto refresh = [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        const std::optional<QString> name = self->environment_.consoleUser->consoleUser();
        const std::optional<platform::UserIdentity> account =
            name ? platform::UserIdentity::forName(*name) : std::nullopt;
        self->consoleUid_->store(account ? static_cast<std::int64_t>(account->uid) : -1);
    };
    refresh();
    consoleRefresh_.cancel();
    // The caller rule reads the console user on the I/O thread, which may not wait for the machine:
    // it is looked up here, on the main queue, when it changes, or every few seconds where no
    // notice of a change can be had.
    if (!environment_.consoleUser->setChangeHandler(refresh))
        consoleRefresh_ = scheduler_.repeating(platform::seconds(kConsoleUserRefreshSeconds), refresh);
}

void BrenmoralixDaemon::stopFollowingConsoleUser() {
    consoleRefresh_.cancel();
    if (environment_.consoleUser)
        environment_.consoleUser->setChangeHandler({});
}

std::optional<bool> BrenmoralixDaemon::checkClient(const platform::ipc::ConnectionPtr& connection, bool knownOnly) {
    QStringList lines;
    const std::optional<bool> verified = verifyClientIdentity(connection, lines, knownOnly);
    if (!verified)
        return std::nullopt;
    if (*verified) {
        for (const QString& line : lines)
            logEvent(line);
        return true;
    }
    lines.append(
        QStringLiteral("❌ XPC rejected: invalid client identity (pid: %1)").arg(connection->processIdentifier()));
    // One refused client knocking again and again writes its lines once, then a count a minute, so
    // it cannot push the log's history out.
    const std::shared_ptr<platform::identity::PeerProcess> peer = connection->peerProcess();
    const QString key =
        QStringLiteral("uid %1, %2")
            .arg(peer ? static_cast<qint64>(peer->uid()) : -1)
            .arg(peer ? platform::escapedForLog(peer->executablePath().value_or(QString())) : QString());
    if (refusals_.note(key))
        for (const QString& line : lines)
            logEvent(line);
    return false;
}

bool BrenmoralixDaemon::acceptConnection(const platform::ipc::ConnectionPtr& connection) {
    // The client passed checkClient on the listener's check queue and its process is pinned; as it
    // resumes, the connection refuses it if it has run another program since. Its code is not
    // checked again there: that would walk its bundle on the I/O thread.
    connection->setExportedInterface(brenmoralixDaemonInterface(),
                                     [weak = weak_from_this()](const platform::ipc::IncomingCall& call) {
                                         if (const auto self = weak.lock())
                                             self->serveIncoming(call);
                                     });
    connection->setRemoteInterface(brenmoralixClientInterface());
    addClient(connection);
    connection->setInvalidationHandler([weak = weak_from_this(), raw = connection.get()] {
        if (const auto self = weak.lock())
            self->removeClient(raw);
    });
    return true;
}

std::optional<bool> BrenmoralixDaemon::verifyClientIdentity(const platform::ipc::ConnectionPtr& connection,
                                                            QStringList& lines, bool knownOnly) {
    lines.append(QStringLiteral("🛡️ XPC Security: Verifying client identity (SecCode)..."));
    const pid_t pid = connection->processIdentifier();
    const std::shared_ptr<platform::identity::PeerProcess> peer = connection->peerProcess();
    if (!peer || !peer->executablePath()) {
        lines.append(QStringLiteral("❌ SecCode: Failed to get executable path for PID %1").arg(pid));
        return false;
    }
    if (!environment_.clientRequirement) {
        lines.append(QStringLiteral("❌ SecRequirement: Failed to compile requirement string"));
        return false;
    }
    const std::optional<platform::identity::PeerCheck> decided =
        knownOnly ? platform::identity::checkPeerFromKnownVerdict(*peer, *environment_.clientRequirement)
                  : platform::identity::checkPeer(*peer, *environment_.clientRequirement);
    if (!decided)
        return std::nullopt;
    const platform::identity::PeerCheck& check = *decided;
    switch (check.step) {
    case platform::identity::PeerCheck::Step::Verified:
        lines.append(QStringLiteral("✅ SecCode: Client identity verified."));
        return true;
    case platform::identity::PeerCheck::Step::ExecutablePath:
        lines.append(QStringLiteral("❌ SecCode: Failed to get executable path for PID %1").arg(pid));
        return false;
    case platform::identity::PeerCheck::Step::EnclosingBundle:
        lines.append(QStringLiteral("❌ SecCode: Could not locate .app bundle for ") +
                     platform::escapedForLog(check.executablePath));
        return false;
    case platform::identity::PeerCheck::Step::StaticCode:
        lines.append(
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
    updateRelayTarget();
}

void BrenmoralixDaemon::removeClient(const platform::ipc::Connection* connection) {
    std::size_t clientsLeft = 0;
    {
        const std::lock_guard lock(clientsLock_);
        std::erase_if(clients_, [connection](const auto& client) { return client.get() == connection; });
        clientsLeft = clients_.size();
    }
    updateRelayTarget();
    onMain([clientsLeft](BrenmoralixDaemon& self) { self.heapRelease_.clientLeft(clientsLeft); });
}

void BrenmoralixDaemon::updateRelayTarget() {
    platform::ipc::ConnectionPtr latest;
    {
        const std::lock_guard lock(clientsLock_);
        if (!clients_.empty())
            latest = clients_.back();
    }
    environment_.notices->setRelayTarget(latest);
}

std::size_t BrenmoralixDaemon::clientCount() const {
    const std::lock_guard lock(clientsLock_);
    return clients_.size();
}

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

// --- the service's methods -------------------------------------------------------------------------

template <class Reply> Reply BrenmoralixDaemon::stampedWhenCarriedOut(Reply reply, const QString&) {
    return reply;
}

// A command that answers its refusal gives its rate-limit window back.
template <> ResultReply BrenmoralixDaemon::stampedWhenCarriedOut(ResultReply reply, const QString& rateLimit) {
    if (rateLimit.isEmpty())
        return reply;
    return
        [weak = weak_from_this(), rateLimit, reply = std::move(reply)](bool ok, const std::optional<QString>& message) {
            if (!ok)
                if (const auto self = weak.lock())
                    self->rateLimits_.forgetCall(rateLimit);
            reply(ok, message);
        };
}

template <class Reply, class Work> void BrenmoralixDaemon::serve(Reply reply, const QString& rateLimit, Work work) {
    if (!guardAuthorizedClient())
        return refuse(reply, service_text::kUnauthorizedClient);
    onMain([reply = std::move(reply), rateLimit, work = std::move(work)](BrenmoralixDaemon& service) mutable {
        if (!rateLimit.isEmpty() && !service.checkRateLimit(rateLimit))
            return refuse(reply, service_text::rateLimited(rateLimit, service.rateLimits_.retryAfter(rateLimit)));
        work(service, service.stampedWhenCarriedOut(std::move(reply), rateLimit));
    });
}

class BrenmoralixDaemon::OwnMethods {
public:
    explicit OwnMethods(BrenmoralixDaemon& service) : service_(service) {}

    void getProtocolVersion(const VersionReply& reply) { reply(kBrenmoralixProtocolVersion); }

    void getBatteryState(const StateReply& reply) {
        // Answered once the SMC queue has run what was queued before, and its outcome is in the
        // record: a client that has just sent a record learns with this answer whether the battery
        // took its limit.
        service_.smcQueue_->async([weak = service_.weak_from_this(), reply](SMCManager&) {
            if (const auto self = weak.lock())
                self->onMain([reply](BrenmoralixDaemon& service) {
                    // Whether the settings reached the disk as of now, before the record is next rebuilt.
                    KXBatteryState state = service.components_->charge().record();
                    state.settingsSaveFailure = service.environment_.preferences->unsavedBecause().value_or(QString());
                    reply(state);
                });
        });
    }

    void getAnalyticsHistory(const HistoryReply& reply) {
        // Plain reads are always answered; only their log line is thinned out.
        const bool logThis = service_.rateLimits_.rateLimitRead(daemon_method::getAnalyticsHistory::key());
        const std::vector<KXHistorySnapshot> history = service_.environment_.history->getHistory();
        if (logThis)
            service_.logEvent(QStringLiteral("XPC getAnalyticsHistory: returning %1 entries").arg(history.size()));
        reply(history);
    }

    void startCalibration(ResultReply reply) {
        service_.components_->adaptive().startCalibrationForUser(std::move(reply));
    }

    void probeSMCConnection(ProbeReply reply) {
        service_.smcQueue_->async([weak = service_.weak_from_this(), reply = std::move(reply)](SMCManager& smc) {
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
    }

private:
    BrenmoralixDaemon& service_;
};

template <DaemonOwner owner> decltype(auto) BrenmoralixDaemon::ownerOf() {
    if constexpr (owner == DaemonOwner::service)
        return OwnMethods(*this);
    else if constexpr (owner == DaemonOwner::charge)
        return (components_->charge());
    else if constexpr (owner == DaemonOwner::sailing)
        return (components_->sailing());
    else if constexpr (owner == DaemonOwner::calibration)
        return (components_->calibration());
    else if constexpr (owner == DaemonOwner::nativeLimit)
        return (components_->nativeLimit());
    else if constexpr (owner == DaemonOwner::ingestion)
        return (components_->ingestion());
}

template <class Method> void BrenmoralixDaemon::serveCall(contract::methods::Call<Method> call) {
    const QString rateLimit = Method::rateLimit.limited() ? Method::key() : QString();
    serve(std::move(call.reply), rateLimit,
          [arguments = std::move(call.arguments)](BrenmoralixDaemon& service, auto reply) mutable {
              contract::methods::Call<Method>{std::move(arguments), std::move(reply)}.deliver(
                  service.ownerOf<Method::owner>());
          });
}

// The entries in the header take each method's call here.
#define BRX_DAEMON_SERVE_CALL(name, ...)                                                                               \
    template void BrenmoralixDaemon::serveCall(contract::methods::Call<daemon_method::name>);
BRX_DAEMON_METHODS(BRX_DAEMON_SERVE_CALL);
#undef BRX_DAEMON_SERVE_CALL

void BrenmoralixDaemon::serveIncoming(const platform::ipc::IncomingCall& call) {
    withDaemonMethod(call.selector, [&]<class Method>(std::type_identity<Method>) {
        serveCall(contract::methods::Call<Method>::received(call));
    });
}
