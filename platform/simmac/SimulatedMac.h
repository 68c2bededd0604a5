#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/machine/MachineChannel.h"
#include "platform/power/PowerLayers.h"
#include "platform/simmac/SimulatedMacProfile.h"
#include "platform/simmac/SimulatedRadio.h"
#include "platform/smc/SmcUserClient.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform::simmac {

using power::kMessageSystemHasPoweredOn;
using power::kMessageSystemWillPowerOn;
using power::kMessageSystemWillSleep;

// The simulator speaks the programs' side of the line in these records.
using machine::ClientInfo;
using machine::currentProcessInfo;
using machine::EventHandlerSet;
using machine::MachineChannel;
using machine::MachineEvent;
using machine::MachineReply;
using machine::processName;

struct SmcWriteRecord {
    QString key;
    QByteArray bytes;
    IOReturn status = kIOReturnSuccess;
    double atSeconds = 0; // simulated seconds since the machine started
};

struct PowerAssertion {
    std::uint32_t id = 0;
    QString type;
    QString name;
    int level = 255;
    qint64 pid = 0;
    QString processName;
    double createdAtSeconds = 0;
    std::uint64_t owner = 0; // the session that holds it; 0 for the machine's own
};

// macOS's own charge limit and why it is overriding it.
struct NativeLimitState {
    int limit = 100;
    QStringList reasons;
    bool noChargeToFull = false;
};

// The simulated Mac: battery physics, SMC keys, power sources and registry, thermal state, sleep
// and wake, power assertions, macOS's own power settings and the users' preferences. A plain
// object driven by a Scheduler: a one-second tick integrates `speed` simulated seconds, so under
// the manual clock it is fully deterministic. Thread-safe; listeners are called with the machine
// locked and must not call back into it (hand the event on instead).
class SimulatedMac {
public:
    using SessionId = std::uint64_t;
    using Listener = std::function<void(const MachineEvent&)>;

    explicit SimulatedMac(SimulatedMacProfile profile = SimulatedMacProfile::defaultProfile(),
                          Scheduler& scheduler = Scheduler::shared());
    ~SimulatedMac();
    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;

    SimulatedMacProfile profile() const;
    QJsonObject stateJson() const;

    // --- time -------------------------------------------------------------------------------
    // Simulated seconds per real second; 0 freezes the battery. 0 ... 3600.
    bool setSpeed(double speed);
    double speed() const;
    // Integrates `seconds` of simulated time at once, in one-second steps.
    void runFor(double seconds);
    double simulatedSeconds() const;
    WallTime wallNow() const;

    // --- the person at the machine ---------------------------------------------------------
    void setAdapterAttached(bool attached, std::optional<double> watts = std::nullopt);
    bool setChargePercent(double percent);
    bool setSystemLoad(double watts);
    // Any number; the platform only defines 0 (nominal) to 3 (critical).
    void setThermalState(int state);
    int thermalState() const;
    void setConsoleUser(const QString& user); // empty: nobody logged in
    std::optional<QString> consoleUser() const;
    // The machine's user database puts each account's home at `folder`/<name>, and a user's
    // preferences are written to <home>/Library/Preferences/<domain>.plist as they change, where
    // a folder watch sees them. Empty (the default) keeps preferences in memory and gives no
    // account a home.
    void setUsersFolder(const QString& folder);
    // The home of account `user`; none without a users folder or for a name that is no account
    // name (letters, digits, ".", "_" and "-", not starting with "-" or ".").
    std::optional<QString> userHome(const QString& user) const;
    void setBatteryHealthCondition(const QString& condition); // empty: none
    void setCalibrationStatus(int status);
    bool setCycleCount(int cycles);
    bool setFullChargeCapacity(int mah);
    // The fuel gauge's view of the battery. With a drift of P % the gauge under-states the
    // full-charge capacity by P % (over-states it for a negative P), so the charge and the maximum
    // capacity it reports part from the true ones; -20 ... 20. A jump moves the charge it reports
    // by that many points at once, as a gauge that suddenly corrects itself; -100 ... 100. The
    // charger, the SMC's limits and the true charge go by the true values. A charge to full puts
    // the reported charge back on the true one (the jump ends), and a charge to full from below
    // 10 % relearns the capacity too (the drift ends), as a calibration does.
    bool setGaugeDrift(double percent);
    bool gaugeJump(double points);
    // Starts going to sleep: registered clients get "will sleep" and the machine sleeps once all
    // of them allowed it, or after 30 s. False when already asleep or on the way.
    bool requestSleep();
    bool wake();
    bool isAsleep() const;

    // --- SMC ----------------------------------------------------------------------------------
    // `session` is the client whose connection makes the call (0: the machine's own).
    IOReturn smcOpen(SessionId session = 0);
    IOReturn smcKeyInfo(std::uint32_t key, smc::KeyInfo& info, SessionId session = 0);
    IOReturn smcRead(std::uint32_t key, const smc::KeyInfo& info, smc::KeyBytes& bytes, SessionId session = 0);
    IOReturn smcWrite(std::uint32_t key, const smc::KeyInfo& info, const smc::KeyBytes& bytes, SessionId session = 0);
    // The current bytes of a key, for inspection (no fault applies); empty when absent.
    QByteArray smcValue(const QString& key) const;
    // Sets a key's bytes as a person with an SMC tool would: no fault applies, nothing is
    // recorded. False for an absent key or a size other than the key's own.
    bool setSmcValue(const QString& key, const QByteArray& bytes);
    QList<SmcWriteRecord> smcWriteLog() const;
    void clearSmcWriteLog();

    // Fault injection.
    void failNextSmcCallsWithExclusiveAccess(int calls);
    void setSmcNotPrivileged(bool on);
    void setSmcKeyMissing(const QString& key, bool missing);
    void setSmcServiceMissing(bool missing);
    // Every SMC connection open now is lost, as when the SMC restarts under its clients: calls on
    // one answer kIOReturnNoDevice until its client opens the SMC again. Returns how many were lost.
    int dropSmcConnections();
    // A Mac on which the DisableInflow assertion has no effect (charging goes on while it is held).
    void setDisableInflowIgnored(bool ignored);
    // macOS's own limit lets the charge creep this many points above it before charging stops.
    bool setNativeLimitCreep(int points);
    void clearFaults();

    // --- power sources, registry, assertions, system power ----------------------------------
    // The descriptions of every power source; an empty list on a Mac without a battery.
    QList<QVariantMap> powerSourceDescriptions() const;
    // Properties of the registry entry of class "IOPMPowerSource" or "AppleSmartBattery" (the
    // smart battery is a power source, so both name the same entry); none without a battery.
    std::optional<QVariantMap> registryProperties(const QString& serviceClass) const;

    SessionId openSession(const ClientInfo& client);
    // Releases the session's assertions and system-power registration.
    void closeSession(SessionId session);

    // `owner` 0 creates an assertion held by the machine itself on behalf of `holder`.
    IOReturn createAssertion(SessionId owner, const QString& type, const QString& name, int level, std::uint32_t& id,
                             const std::optional<ClientInfo>& holder = std::nullopt);
    IOReturn releaseAssertion(SessionId owner, std::uint32_t id);
    QList<PowerAssertion> assertions() const;

    // A registration for sleep/wake messages, tied to a session.
    std::uint32_t registerForSystemPower(SessionId session);
    void allowPowerChange(std::uint32_t registration, std::int64_t argument);

    // --- macOS's own settings ---------------------------------------------------------------
    NativeLimitState nativeLimit() const;
    // Through `pmset -a chargelimit`; false where macOS has no charge limit of its own.
    bool setNativeLimit(int limit);
    // The user at the console moves the Battery settings' charge-limit slider (80 ... 100): macOS
    // stores the choice in that user's Battery preferences ("prior limit"), takes it as its limit
    // and posts the power-settings notification. False where macOS has no limit of its own, for a
    // value outside the slider's range, or with nobody logged in.
    bool setBatterySettingsLimit(int limit);
    static inline const QString kBatteryUIDomain = QStringLiteral("com.apple.batteryui.charging.mac");
    static inline const QString kPriorLimitKey = QStringLiteral("com.apple.batteryui.charging.mac.prior.limit");
    // Macos overriding its limit ("optimizedCharging", ...); an empty reason clears overrides.
    void setNativeOverride(const QString& reason, bool noChargeToFull);
    bool optimizedBatteryCharging() const;
    void setOptimizedBatteryCharging(bool on);
    std::optional<bool> hardwareAppleMode() const; // none where macOS no longer has it
    bool setHardwareAppleMode(bool on);

    std::optional<QJsonValue> readDefault(const QString& user, const QString& domain, const QString& key) const;
    QJsonObject readDomain(const QString& user, const QString& domain) const;
    void writeDefault(const QString& user, const QString& domain, const QString& key, const QJsonValue& value);
    bool deleteDefault(const QString& user, const QString& domain, const QString& key);

    // --- Bluetooth ----------------------------------------------------------------------------
    // The machine's radio; its events reach the machine's listeners.
    SimulatedRadio& radio() { return radio_; }

    // --- events -------------------------------------------------------------------------------
    int addListener(Listener listener);
    void removeListener(int token);

private:
    struct SmcKeyValue {
        std::uint32_t type = 0;
        QByteArray bytes;
    };
    struct PowerSummary {
        bool present = false;
        int percent = -1;
        bool charging = false;
        bool external = false;
        bool full = false;
        bool operator==(const PowerSummary&) const = default;
    };

    void onTick();
    void stepOneSecond();
    double percentLocked() const;
    // The charge and the full-charge capacity as the fuel gauge reports them.
    double reportedPercentLocked() const;
    double gaugeCapacityMahLocked() const;
    double voltageMvLocked() const;
    int hardwareLimitLocked() const;
    bool inhibitedLocked() const;
    bool inflowDisabledLocked() const;
    double chargeCurrentMaLocked() const;
    int timeToFullLocked() const;
    int timeToEmptyLocked() const;
    PowerSummary summaryLocked() const;
    void announcePowerChangeLocked();
    void emitLocked(const QString& name, QJsonObject body = {});
    void enterSleepLocked();
    IOReturn smcGateLocked(SessionId session);
    const SmcKeyValue* smcKeyLocked(std::uint32_t key) const;
    SmcKeyValue* smcKeyLocked(std::uint32_t key);
    std::uint8_t smcByteLocked(const char* key, std::uint8_t fallback) const;
    QString holderName(SessionId session) const;
    std::optional<QString> userHomeLocked(const QString& user) const;
    void saveDomainLocked(const QString& user, const QString& domain) const;

    mutable std::recursive_mutex mutex_;
    Scheduler& scheduler_;
    SimulatedMacProfile profile_;
    WorkItem tick_;

    double speed_ = 1.0;
    double speedCarry_ = 0;
    double simulatedSeconds_ = 0;

    // Battery.
    double chargeMah_ = 0;
    double fullChargeCapacityMah_ = 0;
    int cycleCount_ = 0;
    double dischargedSinceCycleMah_ = 0;
    double currentMa_ = 0;
    double temperatureC_ = 30.0;
    double adapterWatts_ = 0;
    bool adapterAttached_ = false;
    double systemLoadWatts_ = 0;
    QString healthCondition_;
    int calibrationStatus_ = 0;
    double gaugeDriftPercent_ = 0;
    double gaugeOffsetPoints_ = 0;
    // The lowest true charge since the last full charge: a full charge from below 10 % relearns.
    double lowestSinceFull_ = 100;
    PowerSummary lastSummary_;

    int thermalState_ = 0;
    QString consoleUser_;
    QString usersFolder_;

    bool asleep_ = false;
    bool sleepPending_ = false;
    std::int64_t powerArgument_ = 0;
    QSet<std::uint32_t> pendingAcks_;
    WorkItem sleepTimeout_;
    std::map<std::uint32_t, SessionId> registrations_;
    std::uint32_t nextRegistration_ = 1;

    std::map<QString, SmcKeyValue> smcKeys_;
    QList<SmcWriteRecord> smcWrites_;
    int exclusiveCallsLeft_ = 0;
    bool notPrivileged_ = false;
    bool serviceMissing_ = false;
    QSet<QString> missingKeys_;
    // The sessions that opened the SMC, and those whose connection was dropped since.
    std::set<SessionId> smcConnections_;
    std::set<SessionId> lostSmcConnections_;
    bool disableInflowIgnored_ = false;
    int nativeCreep_ = 0;

    std::map<SessionId, ClientInfo> sessions_;
    SessionId nextSession_ = 1;
    std::map<std::uint32_t, PowerAssertion> assertions_;
    std::uint32_t nextAssertionId_ = 0x1001;

    NativeLimitState native_;
    bool optimizedCharging_ = true;
    bool hardwareAppleMode_ = true;
    // user -> domain -> key/value
    QMap<QString, QMap<QString, QJsonObject>> defaults_;

    std::vector<std::pair<int, Listener>> listeners_;
    int nextListener_ = 1;
    SimulatedRadio radio_{mutex_, [this](const QString& name, QJsonObject body) { emitLocked(name, std::move(body)); }};
};

} // namespace platform::simmac
