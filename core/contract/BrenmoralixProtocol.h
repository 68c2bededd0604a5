#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/StateRecords.h"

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
