#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/MethodTable.h"
#include "core/contract/StateRecords.h"

#include "platform/identity/Requirement.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Interface.h"
#include "platform/ipc/Record.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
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
// Replies. They may be called from any thread, once.

using BoolReply = std::function<void(bool)>;
// A success flag and, when refused or failed, why.
using ResultReply = std::function<void(bool success, const std::optional<QString>& message)>;
using ProbeReply = std::function<void(bool success, std::uint8_t bclm, const std::optional<QString>& message)>;
using VersionReply = std::function<void(qint64 version)>;
using StateReply = std::function<void(const KXBatteryState& state)>;
using HistoryReply = std::function<void(const std::vector<KXHistorySnapshot>& history)>;
using NativeLimitReply = std::function<void(const std::optional<qint64>& limit)>;

// What the application's guarded client answers for the service when no answer comes, one row per
// reply: a command its failure and why, a flag false, a read nothing. The version and the state
// have no value that says "no answer", so they have no row and are answered only by the service.
extern const QString kDaemonUnavailableMessage;
namespace contract::methods {
template <> struct NoAnswer<BoolReply> {
    static ReplyShape<BoolReply>::Values values() { return {false}; }
};
template <> struct NoAnswer<ResultReply> {
    static ReplyShape<ResultReply>::Values values() { return {false, kDaemonUnavailableMessage}; }
};
template <> struct NoAnswer<ProbeReply> {
    static ReplyShape<ProbeReply>::Values values() { return {false, 0, kDaemonUnavailableMessage}; }
};
template <> struct NoAnswer<NativeLimitReply> {
    static ReplyShape<NativeLimitReply>::Values values() { return {std::nullopt}; }
};
template <> struct NoAnswer<HistoryReply> {
    static ReplyShape<HistoryReply>::Values values() { return {}; }
};
} // namespace contract::methods

// ---------------------------------------------------------------------------------------------
// The service's methods (every one required), one row each, in declaration order:
//   name, selector, signature (the arguments, then the reply; no reply for a one-way method),
//   rate limit (see ClientRateLimits), owning component (DaemonOwner).
// Each row gives the selector constant, the method's declaration on the link (its values follow
// from the signature's C++ types), its branch of the dispatch, its member of the proxy and of
// BrenmoralixDaemonProtocol, and the service's entry with its rate limit. The service hands the
// call to the member of the row's name of the owning component. A row must state its rate limit.
#define BRX_DAEMON_METHODS(M)                                                                                          \
    M(getProtocolVersion, "getProtocolVersionWithReply:", void(VersionReply), unlimited, service)                      \
    M(getBatteryState, "getBatteryStateWithReply:", void(StateReply), unlimited, service)                              \
    M(getAnalyticsHistory, "getAnalyticsHistoryWithReply:", void(HistoryReply), unlimited, service)                    \
    M(updateSettingsJSON, "updateSettingsJSON:", void(const QString& json), unlimited, ingestion)                      \
    M(toggleCharging, "toggleChargingWithReply:", void(BoolReply), command(5), charge)                                 \
    M(startDischargeMode,                                                                                              \
      "startDischargeModeWithTargetPercentage:withReply:", void(double targetPercentage, ResultReply), command(10),    \
      sailing)                                                                                                         \
    M(cancelDischargeMode, "cancelDischargeModeWithReply:", void(ResultReply), unlimited, sailing)                     \
    M(startSailingMode,                                                                                                \
      "startSailingModeWithLimit:hysteresis:withReply:", void(double limit, double hysteresis, ResultReply),           \
      command(5), sailing)                                                                                             \
    M(cancelSailingMode, "cancelSailingModeWithReply:", void(ResultReply), command(5), sailing)                        \
    M(startCalibration, "startCalibrationWithReply:", void(ResultReply), command(1800), service)                       \
    M(cancelCalibration, "cancelCalibrationWithReply:", void(ResultReply), unlimited, calibration)                     \
    M(probeSMCConnection, "probeSMCConnectionWithReply:", void(ProbeReply), hardwareRead(1), service)                  \
    M(checkOptimizedBatteryCharging, "checkOptimizedBatteryChargingWithReply:", void(ResultReply), hardwareRead(1),    \
      nativeLimit)                                                                                                     \
    M(disableOptimizedBatteryCharging, "disableOptimizedBatteryChargingWithReply:", void(ResultReply), unlimited,      \
      nativeLimit)                                                                                                     \
    M(readNativeChargeLimit, "readNativeChargeLimitWithReply:", void(NativeLimitReply), hardwareRead(1), nativeLimit)  \
    M(blockCalibrationOverride, "blockCalibrationOverrideWithReply:", void(BoolReply), unlimited, calibration)

// Which of the service's components answers a method: the service itself (its reads, and what it
// hands over with more than the call), or the component of that name.
enum class DaemonOwner { service, charge, sailing, calibration, nativeLimit, ingestion };

// The selectors, by method name.
namespace DaemonSelector {
#define BRX_DAEMON_SELECTOR(name, selector, ...) inline const QString name = QStringLiteral(selector);
BRX_DAEMON_METHODS(BRX_DAEMON_SELECTOR)
#undef BRX_DAEMON_SELECTOR
} // namespace DaemonSelector

// Each method as a tag type: daemon_method::startSailingMode::Signature, ::rateLimit, ...
namespace daemon_method {
#define BRX_DAEMON_METHOD_TAG(name_, selector_, signature_, rateLimit_, owner_)                                        \
    struct name_ {                                                                                                     \
        using Signature = signature_;                                                                                  \
        static const QString& selector() { return DaemonSelector::name_; }                                             \
        static QString key() { return QStringLiteral(#name_); }                                                        \
        static constexpr contract::methods::RateLimit rateLimit = contract::methods::rateLimit_;                       \
        static constexpr DaemonOwner owner = DaemonOwner::owner_;                                                      \
        static constexpr auto invoke = BRX_METHOD_INVOKER(name_);                                                      \
    };
BRX_DAEMON_METHODS(BRX_DAEMON_METHOD_TAG)
#undef BRX_DAEMON_METHOD_TAG
} // namespace daemon_method

// Visits every method's tag (std::type_identity<daemon_method::...>) in declaration order.
template <class Visit> void forEachDaemonMethod(Visit&& visit) {
#define BRX_VISIT_DAEMON_METHOD(name, ...) visit(std::type_identity<daemon_method::name>{});
    BRX_DAEMON_METHODS(BRX_VISIT_DAEMON_METHOD)
#undef BRX_VISIT_DAEMON_METHOD
}

// Hands `found` the tag of the method of `selector`; false when the service has none.
template <class Found> bool withDaemonMethod(const QString& selector, Found&& found) {
    return contract::methods::withMethod([](auto&& visit) { forEachDaemonMethod(visit); }, selector,
                                         std::forward<Found>(found));
}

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
// Typed views of the two interfaces.

// What the service answers, as an in-process object: one pure virtual member per row.
class BrenmoralixDaemonProtocol {
public:
    virtual ~BrenmoralixDaemonProtocol() = default;

#define BRX_DAEMON_PROTOCOL_MEMBER(name, ...) virtual daemon_method::name::Signature name = 0;
    BRX_DAEMON_METHODS(BRX_DAEMON_PROTOCOL_MEMBER)
#undef BRX_DAEMON_PROTOCOL_MEMBER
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
// brenmoralixDaemonInterface(), or straight to an in-process service (a stand-in for the link in
// the application's tests). A call that cannot be answered (no connection, a refused or
// undecodable reply) reaches `onError` instead of its reply, when one is given. A one-way method
// without a connection is dropped.
class BrenmoralixDaemonProxy final {
public:
    explicit BrenmoralixDaemonProxy(platform::ipc::ConnectionPtr connection, platform::ipc::ErrorHandler onError = {});
    explicit BrenmoralixDaemonProxy(std::shared_ptr<BrenmoralixDaemonProtocol> inProcess);

    // One member per row, taking the row's signature.
#define BRX_DAEMON_PROXY_MEMBER(name, ...) BRX_METHOD_CALL_MEMBER(daemon_method, name, send)
    BRX_DAEMON_METHODS(BRX_DAEMON_PROXY_MEMBER)
#undef BRX_DAEMON_PROXY_MEMBER

private:
    template <class Method> void send(contract::methods::Call<Method> call) {
        if (inProcess_)
            return std::move(call).deliver(*inProcess_);
        platform::ipc::Values arguments =
            std::apply([](const auto&... values) { return contract::methods::encode(values...); }, call.arguments);
        if constexpr (contract::methods::Shape<typename Method::Signature>::oneWay)
            sendOneWay(Method::selector(), std::move(arguments));
        else
            sendWithReply(Method::selector(), std::move(arguments),
                          contract::methods::ReplyShape<typename contract::methods::Call<Method>::Reply>::handing(
                              std::move(call.reply)));
    }
    void sendOneWay(const QString& selector, platform::ipc::Values arguments);
    void sendWithReply(const QString& selector, platform::ipc::Values arguments, platform::ipc::ReplyHandler onReply);

    platform::ipc::ConnectionPtr connection_;
    platform::ipc::ErrorHandler onError_;
    std::shared_ptr<BrenmoralixDaemonProtocol> inProcess_;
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
