#pragma once

#include "BrenmoralixDaemon/control/CalendarContext.h"
#include "BrenmoralixDaemon/control/ClientRateLimits.h"
#include "BrenmoralixDaemon/control/SMCQueue.h"
#include "BrenmoralixDaemon/control/ServiceLog.h"
#include "BrenmoralixDaemon/control/ServiceReaders.h"
#include "BrenmoralixDaemon/control/ServiceSeams.h"
#include "BrenmoralixDaemon/control/TierEngine.h"
#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/CalibrationAutomationSettings.h"
#include "core/contract/CalibrationPhase.h"
#include "core/contract/TravelAutomationSettings.h"
#include "platform/clock/Scheduler.h"
#include "platform/identity/PeerProcess.h"
#include "platform/ipc/Listener.h"
#include "platform/power/PowerLayers.h"
#include "platform/prefs/Preferences.h"
#include "platform/process/ProcessRunner.h"
#include "platform/smc/SmcUserClient.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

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
    // Makes a fresh, unopened SMC user client: one for the persistent connection, one for the
    // shutdown reset.
    std::function<std::shared_ptr<platform::smc::UserClient>()> makeSmcClient;
    std::shared_ptr<platform::power::SystemPower> systemPower;
    std::shared_ptr<BatteryReadings> batteryReadings;
    std::shared_ptr<ThermalReadings> thermalReadings;
    std::shared_ptr<BatteryHistory> history;
    std::shared_ptr<ServiceNotices> notices;

    // Who may connect: the signed application.
    std::optional<platform::identity::PeerRequirement> clientRequirement;
    // Where the service's socket goes; the service's runtime folder when empty.
    QString socketDir;

    // The pieces that decide what the battery does; the idle forms when null.
    std::shared_ptr<StateAssembly> stateAssembly;
    std::shared_ptr<ChargeControl> chargeControl;
    std::shared_ptr<SettingsIngestion> settingsIngestion;
    std::shared_ptr<NativeChargeLimitProvider> nativeLimitManager;
    std::shared_ptr<CalibrationControl> calibration;
    std::shared_ptr<TravelPlanning> travelPlanning;
    std::shared_ptr<PowerDrainTelemetry> powerDrainMonitor;
    std::shared_ptr<CalendarContext> calendarContext;
};

// The privileged charge-control service: one object that holds every piece of service state,
// answers the application over the named service "app.brenmoralix.daemon", follows the battery
// and hands the battery back to factory charging when it stops.
//
// Every field belongs to the main queue. Calls that arrive elsewhere (a client's message on its
// connection's queue, a thermal change, work on the SMC queue) hand themselves to the main queue
// before they read or change a field. The exceptions have their own locks: the client set, the log
// file and the rate-limit tables.
class BrenmoralixDaemon final : public BrenmoralixDaemonProtocol,
                                public std::enable_shared_from_this<BrenmoralixDaemon> {
public:
    static inline const QString kServiceName = QStringLiteral("app.brenmoralix.daemon");
    static inline const QString kChargeLimitKey = QStringLiteral("app.brenmoralix.chargeLimit");
    static inline const QString kForceSmartSystemModeKey = QStringLiteral("app.brenmoralix.forceSmartSystemMode");
    static inline const QString kTravelAutomationKey = QStringLiteral("com.brenmoralix.travelAutomation");
    static inline const QString kUnauthorizedClient = QStringLiteral("Unauthorized client");
    static constexpr double kTravelReharvestInterval = 600;

    // Builds the service with its defaults and adopts the stored limit; then restores calibration,
    // loads the automation settings, starts the travel re-harvest and the reading monitors.
    static std::shared_ptr<BrenmoralixDaemon> create(DaemonEnvironment environment);
    ~BrenmoralixDaemon() override;
    BrenmoralixDaemon(const BrenmoralixDaemon&) = delete;
    BrenmoralixDaemon& operator=(const BrenmoralixDaemon&) = delete;

    // Publishes the named service and brings the hardware into line. False when the service could
    // not be published (the reason is logged); the hardware is brought into line all the same.
    bool start();

    // The orderly stop: restores the system's power settings, then hands the battery back to
    // factory charging through a connection of its own. Returns the process's exit status: 0 when
    // the hardware was left at factory charging (or the machine has no SMC to leave), 1 when a
    // required write failed.
    int terminate();

    // --- the service's log and helpers --------------------------------------------------------
    void logEvent(const QString& message) { log_->logEvent(message); }
    // Runs a command-line tool (absolute path, never a shell) with a time-out and answers
    // (exit status 0, its standard output as text). Never call it on the main queue.
    std::pair<bool, std::optional<QString>> runProcess(const QString& path, const QStringList& args,
                                                       platform::Duration timeout = platform::seconds(15));
    QString getMacModel() const;
    void probeHardwareAccess();

    // --- readings and state -------------------------------------------------------------------
    void startHardwareMonitoring();
    void setupSleepWakeMonitoring();
    // One system power message (on the main queue).
    void handleSystemPower(std::uint32_t messageType, std::int64_t argument);
    void updateInternalState(const ReadingUpdate& update);
    // Pushes the current state record to every client.
    void notifyClients();

    // --- clients ------------------------------------------------------------------------------
    // The connection of the message being handled when it is an accepted client; null (and the
    // denial logged) otherwise. Call it on the message's own queue, before handing work over.
    platform::ipc::ConnectionPtr guardAuthorizedClient();
    bool checkRateLimit(const QString& method);
    bool rateLimitRead(const QString& method);
    std::size_t clientCount() const;

    // --- travel glue --------------------------------------------------------------------------
    void loadTravelAutomationSettings();
    void saveTravelAutomationSettings(const TravelAutomationSettings& settings);
    void startTravelReharvestTimer();

    // --- BrenmoralixDaemonProtocol, on the connection's queue ----------------------------------
    void getProtocolVersion(VersionReply reply) override;
    void getBatteryState(StateReply reply) override;
    void getAnalyticsHistory(HistoryReply reply) override;
    void updateSettingsJSON(const QString& json) override;
    void toggleCharging(BoolReply reply) override;
    void startDischargeMode(double targetPercentage, ResultReply reply) override;
    void cancelDischargeMode(ResultReply reply) override;
    void startSailingMode(double limit, double hysteresis, ResultReply reply) override;
    void cancelSailingMode(ResultReply reply) override;
    void startCalibration(ResultReply reply) override;
    void cancelCalibration(ResultReply reply) override;
    void probeSMCConnection(ProbeReply reply) override;
    void checkOptimizedBatteryCharging(ResultReply reply) override;
    void disableOptimizedBatteryCharging(ResultReply reply) override;
    void readNativeChargeLimit(NativeLimitReply reply) override;
    void blockCalibrationOverride(BoolReply reply) override;

    // The preference that makes macOS's own limit the primary control (nothing in the system writes it).
    bool forceSmartSystemMode() const;

    // --- collaborators ------------------------------------------------------------------------
    platform::Scheduler& scheduler() const { return scheduler_; }
    platform::Preferences& preferences() const { return *environment_.preferences; }
    const platform::SystemInfo& systemInfo() const { return *environment_.systemInfo; }
    SMCQueue& smcQueue() { return *smcQueue_; }
    ServiceNotices& notificationManager() const { return *environment_.notices; }
    BatteryHistory& analyticsStore() const { return *environment_.history; }
    StateAssembly& stateAssembly() const { return *environment_.stateAssembly; }
    ChargeControl& chargeControl() const { return *environment_.chargeControl; }
    NativeChargeLimitProvider& nativeLimitManager() const { return *environment_.nativeLimitManager; }
    CalibrationControl& calibration() const { return *environment_.calibration; }
    TravelPlanning& travelPlanning() const { return *environment_.travelPlanning; }
    PowerDrainTelemetry& powerDrainMonitor() const { return *environment_.powerDrainMonitor; }
    CalendarContext& calendarContext() const { return *environment_.calendarContext; }

    // What the persistent SMC connection found at open; all false until it opened.
    bool isTahoeFirmware() const { return smcFirmware_.isTahoeFirmware; }
    bool isCHLSAvailable() const { return smcFirmware_.isCHLSAvailable; }
    bool isForceDischargeAvailable() const { return smcFirmware_.isForceDischargeAvailable; }

    // --- service state (main queue) ------------------------------------------------------------
    const QString signingRequirement;
    KXBatteryState batteryState;

    bool smartContextEnabled = false;
    bool isAppleRecommendedMode = true;
    bool isTemporaryOverride = false;
    // Always false: the service drives the real hardware; shown in the start-up line only.
    const bool isSimulationMode = false;
    bool isStorageModeEnabled = false;
    double customChargeLimit = 80;
    double customHysteresis = 2;
    double lowBatteryLimit = 20;
    bool notifyOnLowBattery = true;
    std::optional<std::int64_t> lastLowBatteryNotifiedTier;
    bool hasNotifiedLowBatteryApproaching = false;
    bool isDischargeActive = false;
    double dischargeTarget = 80;
    std::optional<platform::WallTime> dischargeStartTime;
    double dischargeWatchdogInterval = 180;
    double calibrationChargeStallTimeout = 1800;
    bool isSailingModeActive = false;
    double sailingLimit = 80;
    double sailingHysteresis = 5;
    SailingState sailingState = SailingState::idle;
    CalibrationPhase calibrationPhase = CalibrationPhase::idle;
    double calibrationSavedLimit = 80;
    bool calibrationGuardFired = false;
    bool calibrationThermalPausedNotified = false;
    QString activeTier;
    std::optional<CalibrationAutomationSettings> calibrationAutomationSettings;
    std::optional<TravelAutomationSettings> travelAutomationSettings;
    bool magsafeLEDEnabled = false;
    bool stopChargingOnSleep = false;
    bool isAdaptiveModeEnabled = false;
    bool forceAdvancedControl = true;
    bool isApplyingThreshold = false;
    bool isPrecisionHoldActive = false;
    std::optional<std::uint8_t> cachedNativeLimit;
    int precisionHoldOvershootCount = 0;
    int precisionHoldStabilizeCount = 0;
    std::optional<platform::MonotonicTime> precisionHoldCooldownEnd;
    // The distant past until the service first writes macOS's own limit.
    platform::MonotonicTime lastNativeLimitWriteTime{};
    bool notifyOnLimit = true;
    bool notifyOnHeat = true;
    bool notifyOnCycle = false;
    bool notifyOnPowerChange = true;

    // The record the service starts with, before the first reading.
    static KXBatteryState initialBatteryState();
    // The stored limit when it lies within 20...100; none otherwise.
    static std::optional<double> adoptableStoredLimit(std::optional<double> stored);

private:
    struct SmcFirmware {
        bool isTahoeFirmware = false;
        bool isCHLSAvailable = false;
        bool isForceDischargeAvailable = false;
    };

    explicit BrenmoralixDaemon(DaemonEnvironment environment);
    void initialize();

    bool acceptConnection(const platform::ipc::ConnectionPtr& connection);
    bool verifyClientIdentity(const platform::ipc::ConnectionPtr& connection);
    void addClient(const platform::ipc::ConnectionPtr& connection);
    void removeClient(const platform::ipc::Connection* connection);
    void updateRelayTarget();
    // Runs `work` on the main queue while the service still exists.
    void onMain(std::function<void(BrenmoralixDaemon&)> work);
    bool isAppleSilicon() const;

    DaemonEnvironment environment_;
    platform::Scheduler& scheduler_;
    std::shared_ptr<ServiceLog> log_;
    std::shared_ptr<SMCQueue> smcQueue_;
    SmcFirmware smcFirmware_;
    ClientRateLimits rateLimits_;
    std::optional<platform::identity::PeerRequirement> clientRequirement_;
    std::unique_ptr<platform::ipc::Listener> listener_;
    platform::WorkItem travelReharvestTimer_;
    std::shared_ptr<platform::SerialQueue> utilityQueue_;

    mutable std::mutex clientsLock_;
    // In the order they were accepted; the last is the notice relay target.
    std::vector<platform::ipc::ConnectionPtr> clients_;
};
