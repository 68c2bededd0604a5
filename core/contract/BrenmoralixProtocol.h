#pragma once

#include "core/contract/DateForms.h"

#include "platform/identity/Requirement.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Record.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The link between the application and the service: its name, its version, the records that cross
// it and the two interfaces, declared once for both programs.

// The version of this contract. The service reports it; the application compares it with its own.
inline constexpr qint64 kBrenmoralixProtocolVersion = 1;

// The named service the daemon publishes and the application connects to.
extern const QString kDaemonServiceName;
// The bundle identifier of the application, the only client the daemon accepts.
extern const QString kApplicationBundleIdentifier;

// What each end requires of the other's signature: Apple's chain (our trust anchor here), the
// identifier, and this build's team as the leaf certificate's organisational unit.
// The service requires this of every client:
platform::identity::Requirement applicationRequirement();
// and the application requires this of the service:
platform::identity::Requirement daemonRequirement();

// ---------------------------------------------------------------------------------------------
// Records

// The service's complete state, rebuilt on every reading and every change and pushed to the
// application. Its field names are its keys on the link, so both programs must share them exactly.
// A new record holds what decoding an empty archive gives.
struct KXBatteryState {
    double percentage = 0;
    bool isCharging = false;
    QString powerSource = QStringLiteral("Unknown"); // "AC" or "Battery"
    QString thermalState = QStringLiteral("Nominal");
    double customChargeLimit = 0;
    double customHysteresis = 0;
    qint64 timeToFull = 0;  // minutes; -1 when the reader has no estimate
    qint64 timeToEmpty = 0; // minutes; -1 when the reader has no estimate
    bool isStorageModeEnabled = false;
    bool isDischargeActive = false;
    double dischargeTarget = 0;
    double acWatts = 0;
    double batteryWatts = 0;                           // without sign
    QString calibrationPhase = QStringLiteral("idle"); // a CalibrationPhase name
    double calibrationStartPercentage = 0;
    bool isSailingModeActive = false;
    double sailingLimit = 0;
    double sailingHysteresis = 0;
    QString sailingState = QStringLiteral("idle"); // "idle" or "paused"
    bool smartSystemModeSupported = false;
    bool isSmartSystemModeActive = false;
    bool isPrecisionHoldActive = false;
    std::uint8_t nativeChargeLimit = 0; // 0 when none was read
    bool isCalibrationGuardActive = false;
    qint64 calibrationMinutesRemaining = 0;
    double calibrationPhaseEndTime = 0; // seconds since 1970; 0 when no end is set
    bool calibrationAutoTriggerEnabled = false;
    QString calibrationAutoWindowMode = QStringLiteral("systemManaged");
    qint64 calibrationAutoStartHour = 0;
    qint64 calibrationAutoEndHour = 0;
    bool nativeLimitConflict = false;
    QString chargeOverrideReason{};
    bool calibrationRecommended = false;
    bool calibrationUrgent = false;
    QString calibrationRecommendationReasons{}; // joined by "|"
    // The intelligence forecast, filled in by the service after the record is made.
    std::optional<contract::dates::Date> healthForecast80pctDate{};
    double healthForecastConfidence = 0;
    double cyclesPerWeek = 0;
    double thermalStressScore = 0;
    std::optional<contract::dates::Date> suggestedCalibrationWindow{};
    QString powerDrainJSON{}; // a PowerDrainReport as JSON text; empty when there is none
    bool travelPrecisionEnabled = false;
    qint64 travelAirportBufferMinutes = 0;
    qint64 travelAdditionalCushionMinutes = 0;
    // Why the service's settings are not on its disk yet (a full disk): they hold meanwhile, and a
    // restart before they are written goes back to what the disk has. Empty when the disk has them.
    QString settingsSaveFailure{};

    bool operator==(const KXBatteryState&) const = default;
};

// One sample of the battery history.
struct KXHistorySnapshot {
    contract::dates::Date timestamp{};
    double percentage = 0;
    double health = 0; // percent of the design capacity
    QString thermalState = QStringLiteral("Nominal");
    bool isCharging = false;
    double temperature = 0; // °C; 0 when none was read

    bool operator==(const KXHistorySnapshot&) const = default;
};

// How the two records are written to and read from the link. Reading follows one rule: a missing
// key gives the field's value in a new record; a value of another type fails the record.
template <> struct platform::ipc::RecordTraits<KXBatteryState> {
    static QString typeName() { return QStringLiteral("KXBatteryState"); }
    static void encode(const KXBatteryState& value, RecordWriter& out);
    // Fails for a native limit outside 0...255 or a date no clock can hold; window hours outside
    // 0...23 become 22 (start) and 7 (end).
    static std::optional<KXBatteryState> decode(RecordReader& in);
};

template <> struct platform::ipc::RecordTraits<KXHistorySnapshot> {
    static QString typeName() { return QStringLiteral("KXHistorySnapshot"); }
    static void encode(const KXHistorySnapshot& value, RecordWriter& out);
    // A missing timestamp reads as the time of decoding.
    static std::optional<KXHistorySnapshot> decode(RecordReader& in);
};

// Registers the records of the link with the IPC layer. Idempotent; every connection of either
// program calls it before it resumes.
void registerBrenmoralixRecordTypes();

// ---------------------------------------------------------------------------------------------
// The interface the service exports (every method required), by selector.
namespace DaemonSelector {
inline const QString getProtocolVersion = QStringLiteral("getProtocolVersionWithReply:");
inline const QString getBatteryState = QStringLiteral("getBatteryStateWithReply:");
inline const QString getAnalyticsHistory = QStringLiteral("getAnalyticsHistoryWithReply:");
inline const QString updateSettingsJSON = QStringLiteral("updateSettingsJSON:");
inline const QString toggleCharging = QStringLiteral("toggleChargingWithReply:");
inline const QString startDischargeMode = QStringLiteral("startDischargeModeWithTargetPercentage:withReply:");
inline const QString cancelDischargeMode = QStringLiteral("cancelDischargeModeWithReply:");
inline const QString startSailingMode = QStringLiteral("startSailingModeWithLimit:hysteresis:withReply:");
inline const QString cancelSailingMode = QStringLiteral("cancelSailingModeWithReply:");
inline const QString startCalibration = QStringLiteral("startCalibrationWithReply:");
inline const QString cancelCalibration = QStringLiteral("cancelCalibrationWithReply:");
inline const QString probeSMCConnection = QStringLiteral("probeSMCConnectionWithReply:");
inline const QString checkOptimizedBatteryCharging = QStringLiteral("checkOptimizedBatteryChargingWithReply:");
inline const QString disableOptimizedBatteryCharging = QStringLiteral("disableOptimizedBatteryChargingWithReply:");
inline const QString readNativeChargeLimit = QStringLiteral("readNativeChargeLimitWithReply:");
inline const QString blockCalibrationOverride = QStringLiteral("blockCalibrationOverrideWithReply:");
} // namespace DaemonSelector

// The interface the application exports so the service can call back, by selector.
namespace ClientSelector {
inline const QString batteryStateDidChange = QStringLiteral("batteryStateDidChange:");
inline const QString calibrationProgressDidUpdate =
    QStringLiteral("calibrationProgressDidUpdateWithPhase:percentage:estimatedMinutesRemaining:");
inline const QString sendLocalNotification =
    QStringLiteral("sendLocalNotificationWithId:title:body:categoryIdentifier:interruptionLevel:");
} // namespace ClientSelector

// `BrenmoralixDaemonProtocol` as data: the service exports it, the application calls it. The
// history reply admits history samples and nothing else.
const platform::ipc::InterfaceSpec& brenmoralixDaemonInterface();

// Which optional callbacks an application implements; only those are announced when it connects.
struct ClientOptionalMethods {
    bool calibrationProgress = true;
    bool localNotification = true;
};
// `BrenmoralixClientProtocol` as data. The service uses the full declaration as its remote
// interface; the application exports the declaration of what it implements.
platform::ipc::InterfaceSpec brenmoralixClientInterface(ClientOptionalMethods implemented = {});

// ---------------------------------------------------------------------------------------------
// Typed views of the two interfaces. Replies may be called from any thread, once.

using BoolReply = std::function<void(bool)>;
// A success flag and, when refused or failed, why.
using ResultReply = std::function<void(bool success, const std::optional<QString>& message)>;
using ProbeReply = std::function<void(bool success, std::uint8_t bclm, const std::optional<QString>& message)>;
using VersionReply = std::function<void(qint64 version)>;
using StateReply = std::function<void(const KXBatteryState& state)>;
using HistoryReply = std::function<void(const std::vector<KXHistorySnapshot>& history)>;
using NativeLimitReply = std::function<void(const std::optional<qint64>& limit)>;

// What the service answers, method by method in declaration order.
class BrenmoralixDaemonProtocol {
public:
    virtual ~BrenmoralixDaemonProtocol() = default;

    virtual void getProtocolVersion(VersionReply reply) = 0;
    virtual void getBatteryState(StateReply reply) = 0;
    virtual void getAnalyticsHistory(HistoryReply reply) = 0;
    virtual void updateSettingsJSON(const QString& json) = 0;
    virtual void toggleCharging(BoolReply reply) = 0;
    virtual void startDischargeMode(double targetPercentage, ResultReply reply) = 0;
    virtual void cancelDischargeMode(ResultReply reply) = 0;
    virtual void startSailingMode(double limit, double hysteresis, ResultReply reply) = 0;
    virtual void cancelSailingMode(ResultReply reply) = 0;
    virtual void startCalibration(ResultReply reply) = 0;
    virtual void cancelCalibration(ResultReply reply) = 0;
    virtual void probeSMCConnection(ProbeReply reply) = 0;
    virtual void checkOptimizedBatteryCharging(ResultReply reply) = 0;
    virtual void disableOptimizedBatteryCharging(ResultReply reply) = 0;
    virtual void readNativeChargeLimit(NativeLimitReply reply) = 0;
    virtual void blockCalibrationOverride(BoolReply reply) = 0;
};

// What the application answers. The two optional callbacks do nothing unless overridden; export
// brenmoralixClientInterface() with the ones that are.
class BrenmoralixClientProtocol {
public:
    virtual ~BrenmoralixClientProtocol() = default;

    virtual void batteryStateDidChange(const KXBatteryState& state) = 0;
    // `phase` is a CalibrationPhase name.
    virtual void calibrationProgressDidUpdate(const QString& phase, double percentage,
                                              qint64 estimatedMinutesRemaining);
    // `interruptionLevel`: 0 passive, 1 time-sensitive.
    virtual void sendLocalNotification(const QString& id, const QString& title, const QString& body,
                                       const QString& categoryIdentifier, qint64 interruptionLevel);
};

// Hands one incoming call, already checked against the declaration, to the typed view and sends
// its answer back. False for a selector the interface does not have.
bool dispatchDaemonCall(BrenmoralixDaemonProtocol& service, const platform::ipc::IncomingCall& call);
bool dispatchClientCall(BrenmoralixClientProtocol& client, const platform::ipc::IncomingCall& call);

// The service seen from the application, over a connection whose remote interface is
// brenmoralixDaemonInterface(). A call that cannot be answered (no connection, a refused or
// undecodable reply) reaches `onError` instead of its reply, when one is given.
class BrenmoralixDaemonProxy final : public BrenmoralixDaemonProtocol {
public:
    explicit BrenmoralixDaemonProxy(platform::ipc::ConnectionPtr connection, platform::ipc::ErrorHandler onError = {});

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

private:
    void call(const QString& selector, platform::ipc::Values arguments, platform::ipc::ReplyHandler onReply);

    platform::ipc::ConnectionPtr connection_;
    platform::ipc::ErrorHandler onError_;
};

// The application seen from the service, over a connection whose remote interface is the full
// brenmoralixClientInterface(). The optional callbacks are sent only to a client that announced
// them.
class BrenmoralixClientProxy final : public BrenmoralixClientProtocol {
public:
    explicit BrenmoralixClientProxy(platform::ipc::ConnectionPtr connection);

    void batteryStateDidChange(const KXBatteryState& state) override;
    void calibrationProgressDidUpdate(const QString& phase, double percentage,
                                      qint64 estimatedMinutesRemaining) override;
    void sendLocalNotification(const QString& id, const QString& title, const QString& body,
                               const QString& categoryIdentifier, qint64 interruptionLevel) override;

private:
    platform::ipc::ConnectionPtr connection_;
};
