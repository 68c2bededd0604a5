#pragma once

#include "BrenmoralixDaemon/adapters/CalendarContext.h"
#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "BrenmoralixDaemon/adapters/ServiceReaders.h"
#include "BrenmoralixDaemon/adapters/SmartBattery.h"
#include "BrenmoralixDaemon/control/StateAssembly.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "BrenmoralixDaemon/service/ClientRateLimits.h"
#include "BrenmoralixDaemon/service/ClientStatePush.h"
#include "BrenmoralixDaemon/service/HeapRelease.h"
#include "BrenmoralixDaemon/service/ServiceComponents.h"
#include "BrenmoralixDaemon/smc/SMCQueue.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/fswatch/FolderWatch.h"
#include "platform/identity/PeerProcess.h"
#include "platform/ipc/Listener.h"
#include "platform/log/RepeatWindow.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/process/ProcessRunner.h"
#include "platform/smc/SmcUserClient.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Everything the service works with, handed in at construction so that tests can run it against
// an in-process simulated Mac and the manual clock. DaemonMain fills it with the production layers.
struct DaemonEnvironment {
    platform::Scheduler* scheduler = nullptr; // the shared one when null
    std::shared_ptr<ServiceLog> log;
    std::shared_ptr<platform::Preferences> preferences; // the service's own domain
    std::shared_ptr<platform::SystemInfo> systemInfo;
    std::shared_ptr<platform::ProcessRunner> processRunner;
    // pmset's readings (the custom settings, the assertion listing); the tool run through
    // `processRunner` when null.
    std::shared_ptr<platform::pmset::PmsetReadings> pmsetReadings;
    // Makes a fresh, unopened SMC user client: one for the persistent connection, one for the
    // shutdown reset.
    std::function<std::shared_ptr<platform::smc::UserClient>()> makeSmcClient;
    // A laptop firmware's recharge band: the points below the limit at which it starts charging
    // again, kept by the service at the user's band and read by the SMC client at each limit write.
    // Null on the simulated Mac, where the service itself resumes charging below the band.
    std::shared_ptr<std::atomic<int>> rechargeBand;
    std::shared_ptr<platform::power::SystemPower> systemPower;
    // The service's power assertions (a discharge's "DisableInflow"); none can be taken when null.
    std::shared_ptr<platform::power::PowerAssertions> powerAssertions;
    // macOS's power-settings notification and the folder watch, for following the user's changes
    // to macOS's own limit (with the console user below); nothing is followed when null.
    std::shared_ptr<platform::power::DistributedNotifications> distributedNotifications;
    std::shared_ptr<platform::FolderWatch> folderWatch;
    std::shared_ptr<BatteryReadings> batteryReadings;
    std::shared_ptr<ThermalReadings> thermalReadings;
    std::shared_ptr<BatteryHistory> history;
    std::shared_ptr<ServiceNotices> notices;
    // Hands the heap's free pages back to the system, after a client's visit; nothing when null.
    std::function<void()> releaseFreeMemory;

    // Who may connect: the signed application, run by an account of the caller rule (root, the
    // service's own user, the console user, the "brenmoralix" group).
    std::optional<platform::identity::PeerRequirement> clientRequirement;
    // Who is at the console: for the caller rule (the login manager's seat when null) and, with their
    // home from the user database, for following macOS's own limit (nobody when null).
    std::shared_ptr<platform::power::ConsoleUser> consoleUser;
    // Where the service's socket goes; the service's runtime folder when empty.
    QString socketDir;

    // The providers and engines the service consults; the idle forms when null.
    std::shared_ptr<NativeChargeLimitProvider> nativeLimitProvider;
    std::shared_ptr<BatteryInsight> insight;
    // The smart battery's registry entry and macOS's health condition; nothing is read when null.
    std::shared_ptr<SmartBattery> smartBattery;
    std::shared_ptr<TravelPlanning> travelPlanning;
    std::shared_ptr<PowerDrainTelemetry> powerDrainMonitor;
    std::shared_ptr<CalendarContext> calendarContext;

    // Stand-ins for tests in place of the service's own components.
    ServiceComponents::StandIns standIns;
};

// The privileged charge-control service: its lifecycle (build, start, the orderly stop that hands
// the battery back to factory charging), the readings and sleep/wake it follows, and the named
// service "app.brenmoralix.daemon" with its client gate. Each protocol method is handed, past the
// gate, to the component that owns it (ServiceComponents; the design note beside this file says
// which owns what).
//
// The components and everything the service holds belong to the main queue. A client's message
// arrives on its connection's queue, is checked there and then hops to the main queue; readings,
// thermal changes and SMC results hop the same way. The client set and the rate-limit tables have
// their own locks.
class BrenmoralixDaemon final : public std::enable_shared_from_this<BrenmoralixDaemon> {
public:
    static inline const QString kServiceName = QStringLiteral("app.brenmoralix.daemon");

    // Builds the service and its components, adopts the stored limit, restores calibration, loads
    // the automation settings, starts the travel re-harvest and the reading monitors.
    static std::shared_ptr<BrenmoralixDaemon> create(DaemonEnvironment environment);
    ~BrenmoralixDaemon();
    BrenmoralixDaemon(const BrenmoralixDaemon&) = delete;
    BrenmoralixDaemon& operator=(const BrenmoralixDaemon&) = delete;

    // Publishes the named service and brings the hardware into line. False when the service could
    // not be published (the reason is logged); the hardware is brought into line all the same.
    bool start();

    // forGood: nothing starts the service again (a stop asked of the service manager, a kill by
    // hand); forRestart: the manager starts it again at once.
    enum class Stop { forGood, forRestart };
    // The orderly stop: for good, restores the system's power settings and hands the battery back to
    // factory charging through a connection of its own; for a restart the limit, the SMC's and
    // macOS's, stays for the next start, and only a discharge's assertion is released. Returns the
    // process's exit status: 0 when the hardware was left as it should be (or the machine has no SMC
    // to leave), 1 when a required write failed.
    int terminate(Stop stop = Stop::forGood);

    // Runs a command-line tool (absolute path, never a shell) with a time-out and answers
    // (exit status 0, its standard output as text). Never call it on the main queue.
    std::pair<bool, std::optional<QString>> runProcess(const QString& path, const QStringList& args,
                                                       platform::Duration timeout = platform::seconds(15));
    // The start-up diagnostics: who runs the service, on what, and whether the SMC answers.
    void probeHardwareAccess();
    // One system power message (on the main queue).
    void handleSystemPower(std::uint32_t messageType, std::int64_t argument);

    std::size_t clientCount() const;
    // The components, for the entry and for tests. Main queue.
    ServiceComponents& components() { return *components_; }
    const ServiceComponents& components() const { return *components_; }

    // --- the service's methods, on the connection's queue: one entry per row of BRX_DAEMON_METHODS
    // (its signature), each past the gate and its rate limit to its owner's member of its name.
#define BRX_DAEMON_SERVICE_ENTRY(name, ...) BRX_METHOD_CALL_MEMBER(daemon_method, name, serveCall)
    BRX_DAEMON_METHODS(BRX_DAEMON_SERVICE_ENTRY)
#undef BRX_DAEMON_SERVICE_ENTRY

    // The stored limit when it lies within 20...100; none otherwise.
    static std::optional<double> adoptableStoredLimit(std::optional<double> stored);

private:
    // Allows the sleep once the inhibit queued before it has been written, at the latest after
    // kSleepAcknowledgementBound (the system sleeps on its own 30 s after its notice).
    void acknowledgeSleepAfterQueuedWrites(std::int64_t argument);
    static constexpr platform::Duration kSleepAcknowledgementBound = std::chrono::seconds(25);
    explicit BrenmoralixDaemon(DaemonEnvironment environment);
    void initialize();
    void startHardwareMonitoring();
    void setupSleepWakeMonitoring();
    QString getMacModel() const;
    void pushStoredLimitAtStart();
    // Opens the SMC again after `delay` (doubling up to a cap while it keeps failing); once it
    // opens, the limit and the decision in force are brought to the hardware.
    void reopenSmcAfter(platform::Duration delay);
    // Has the SMC manager report a connection lost in the middle of a run, which is then opened
    // again as after a failed open.
    void watchSmcConnection();
    void smcConnectionLost(const QString& why);

    // The methods the service answers itself (DaemonOwner::service), on the main queue.
    class OwnMethods;
    // The component that answers a method, on the main queue.
    template <DaemonOwner owner> decltype(auto) ownerOf();
    // One call of a method, from the link or an entry above: the steps every method shares, then
    // the owner's member of the method's name.
    template <class Method> void serveCall(contract::methods::Call<Method> call);
    // A call from the link, by its selector.
    void serveIncoming(const platform::ipc::IncomingCall& call);
    // The steps every protocol method shares: the caller check on the connection's queue, the hop
    // to the main queue, the rate limit of the methods that have one (`rateLimit` names it), then
    // `work(service, reply)`. A refused read is left unanswered (the caller's link reports the
    // dropped reply); a refused command answers its refusal.
    template <class Reply, class Work> void serve(Reply reply, const QString& rateLimit, Work work);
    // The reply a command is handed: one that answers a refusal gives the rate-limit window back.
    template <class Reply> Reply stampedWhenCarriedOut(Reply reply, const QString& rateLimit);
    // The connection of the message being handled when it is an accepted client; null (and the
    // denial logged) otherwise. Call it on the message's own queue, before handing work over.
    platform::ipc::ConnectionPtr guardAuthorizedClient();
    bool checkRateLimit(const QString& method);

    // The client check, on the listener's check queues: logs how it went, refusals once a minute.
    // With `knownOnly` it decides only what it can without reading the client's code (a verdict
    // kept from before), and gives none otherwise.
    std::optional<bool> checkClient(const platform::ipc::ConnectionPtr& connection, bool knownOnly);
    bool acceptConnection(const platform::ipc::ConnectionPtr& connection);
    // Checks the client; the lines that tell how it went go to `lines`.
    std::optional<bool> verifyClientIdentity(const platform::ipc::ConnectionPtr& connection, QStringList& lines,
                                             bool knownOnly);
    // Keeps the console user's account id for the caller rule, which reads it on the I/O thread.
    void followConsoleUser();
    void stopFollowingConsoleUser();
    void addClient(const platform::ipc::ConnectionPtr& connection);
    void removeClient(const platform::ipc::Connection* connection);
    void updateRelayTarget();
    // The accepted clients as they are now.
    std::vector<platform::ipc::ConnectionPtr> clientsNow() const;
    // Pushes `record` to every client that does not have it yet.
    void notifyClients(const KXBatteryState& record);
    // Sends a calibration run's progress to every client that takes it.
    void sendCalibrationProgress(const QString& phase, double percentage, qint64 minutes);
    // Runs `work` on the main queue while the service still exists.
    void onMain(std::function<void(BrenmoralixDaemon&)> work);
    void logEvent(const QString& message) {
        log_->logEvent(message);
    }

    DaemonEnvironment environment_;
    platform::Scheduler& scheduler_;
    std::shared_ptr<ServiceLog> log_;
    std::shared_ptr<SMCQueue> smcQueue_;
    ClientRateLimits rateLimits_;
    ClientStatePush statePush_; // main queue
    HeapRelease heapRelease_;   // main queue
    std::unique_ptr<ServiceComponents> components_;
    std::unique_ptr<platform::ipc::Listener> listener_;
    // The console user's uid, or -1; written on the main queue, read by the caller rule.
    std::shared_ptr<std::atomic<std::int64_t>> consoleUid_ = std::make_shared<std::atomic<std::int64_t>>(-1);
    platform::WorkItem consoleRefresh_;
    // The next attempt to open the SMC after a failed open or a lost connection.
    platform::WorkItem smcReopen_;
    bool smcReopening_ = false;
    // Whether a reading of the battery has come yet; the first, on a laptop started without its
    // battery, is the battery appearing.
    bool batteryRead_ = false;
    // Refused clients, per account and executable: the first refusal in full, then a count a minute.
    platform::RepeatedLines refusals_{
        scheduler_, [this](const QString& line) { logEvent(line); },
        [](const QString& client, int repeats) {
            return QStringLiteral("❌ XPC rejected %1 more times in the last minute: %2").arg(repeats).arg(client);
        }};

    mutable std::mutex clientsLock_;
    // In the order they were accepted; the last is the notice relay target.
    std::vector<platform::ipc::ConnectionPtr> clients_;
};
