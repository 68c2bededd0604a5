#include "core/contract/BrenmoralixProtocol.h"

const QString kDaemonServiceName = QStringLiteral("app.brenmoralix.daemon");
const QString kApplicationBundleIdentifier = QStringLiteral("app.brenmoralix.ostrelle");

platform::identity::Requirement applicationRequirement() {
    return platform::identity::Requirement::forIdentifier(kApplicationBundleIdentifier);
}

platform::identity::Requirement daemonRequirement() {
    return platform::identity::Requirement::forIdentifier(kDaemonServiceName);
}

using platform::ipc::Values;
using platform::ipc::ValueSpec;

// ---------------------------------------------------------------------------------------------
// The two interfaces as data

namespace {

using platform::ipc::MethodSpec;

const QList<ValueSpec> kResultReply{ValueSpec::boolean(), ValueSpec::optionalString()};

MethodSpec withReply(const QString& selector, QList<ValueSpec> arguments, QList<ValueSpec> reply) {
    return MethodSpec{selector, std::move(arguments), std::move(reply), false};
}

MethodSpec oneWay(const QString& selector, QList<ValueSpec> arguments, bool optional = false) {
    return MethodSpec{selector, std::move(arguments), std::nullopt, optional};
}

} // namespace

const platform::ipc::InterfaceSpec& brenmoralixDaemonInterface() {
    namespace S = DaemonSelector;
    static const platform::ipc::InterfaceSpec interface(
        QStringLiteral("BrenmoralixDaemonProtocol"),
        {
            withReply(S::getProtocolVersion, {}, {ValueSpec::integer()}),
            withReply(S::getBatteryState, {}, {ValueSpec::record(QStringLiteral("KXBatteryState"))}),
            withReply(S::getAnalyticsHistory, {}, {ValueSpec::recordArray({QStringLiteral("KXHistorySnapshot")})}),
            oneWay(S::updateSettingsJSON, {ValueSpec::string()}),
            withReply(S::toggleCharging, {}, {ValueSpec::boolean()}),
            withReply(S::startDischargeMode, {ValueSpec::real()}, kResultReply),
            withReply(S::cancelDischargeMode, {}, kResultReply),
            withReply(S::startSailingMode, {ValueSpec::real(), ValueSpec::real()}, kResultReply),
            withReply(S::cancelSailingMode, {}, kResultReply),
            withReply(S::startCalibration, {}, kResultReply),
            withReply(S::cancelCalibration, {}, kResultReply),
            withReply(S::probeSMCConnection, {},
                      {ValueSpec::boolean(), ValueSpec::uint8(), ValueSpec::optionalString()}),
            withReply(S::checkOptimizedBatteryCharging, {}, kResultReply),
            withReply(S::disableOptimizedBatteryCharging, {}, kResultReply),
            withReply(S::readNativeChargeLimit, {}, {ValueSpec::optionalNumber()}),
            withReply(S::blockCalibrationOverride, {}, {ValueSpec::boolean()}),
        });
    return interface;
}

platform::ipc::InterfaceSpec brenmoralixClientInterface(ClientOptionalMethods implemented) {
    namespace S = ClientSelector;
    QList<MethodSpec> methods{oneWay(S::batteryStateDidChange, {ValueSpec::record(QStringLiteral("KXBatteryState"))})};
    if (implemented.calibrationProgress)
        methods.append(oneWay(S::calibrationProgressDidUpdate,
                              {ValueSpec::string(), ValueSpec::real(), ValueSpec::integer()}, true));
    if (implemented.localNotification)
        methods.append(oneWay(
            S::sendLocalNotification,
            {ValueSpec::string(), ValueSpec::string(), ValueSpec::string(), ValueSpec::string(), ValueSpec::integer()},
            true));
    return platform::ipc::InterfaceSpec(QStringLiteral("BrenmoralixClientProtocol"), std::move(methods));
}

// ---------------------------------------------------------------------------------------------
// Typed views

void BrenmoralixClientProtocol::calibrationProgressDidUpdate(const QString&, double, qint64) {}

void BrenmoralixClientProtocol::sendLocalNotification(const QString&, const QString&, const QString&, const QString&,
                                                      qint64) {}

namespace {

ResultReply answerResult(const platform::ipc::Reply& reply) {
    return [reply](bool success, const std::optional<QString>& message) {
        reply.send(Values().addBool(success).addOptionalString(message));
    };
}

BoolReply answerBool(const platform::ipc::Reply& reply) {
    return [reply](bool value) { reply.send(Values().addBool(value)); };
}

} // namespace

bool dispatchDaemonCall(BrenmoralixDaemonProtocol& service, const platform::ipc::IncomingCall& call) {
    namespace S = DaemonSelector;
    const QString& selector = call.selector;
    const Values& arguments = call.arguments;
    const platform::ipc::Reply& reply = call.reply;
    if (selector == S::getProtocolVersion) {
        service.getProtocolVersion([reply](qint64 version) { reply.send(Values().addInt(version)); });
    } else if (selector == S::getBatteryState) {
        service.getBatteryState([reply](const KXBatteryState& state) { reply.send(Values().addRecord(state)); });
    } else if (selector == S::getAnalyticsHistory) {
        service.getAnalyticsHistory(
            [reply](const std::vector<KXHistorySnapshot>& history) { reply.send(Values().addRecordArray(history)); });
    } else if (selector == S::updateSettingsJSON) {
        service.updateSettingsJSON(arguments.toString(0));
    } else if (selector == S::toggleCharging) {
        service.toggleCharging(answerBool(reply));
    } else if (selector == S::startDischargeMode) {
        service.startDischargeMode(arguments.toDouble(0), answerResult(reply));
    } else if (selector == S::cancelDischargeMode) {
        service.cancelDischargeMode(answerResult(reply));
    } else if (selector == S::startSailingMode) {
        service.startSailingMode(arguments.toDouble(0), arguments.toDouble(1), answerResult(reply));
    } else if (selector == S::cancelSailingMode) {
        service.cancelSailingMode(answerResult(reply));
    } else if (selector == S::startCalibration) {
        service.startCalibration(answerResult(reply));
    } else if (selector == S::cancelCalibration) {
        service.cancelCalibration(answerResult(reply));
    } else if (selector == S::probeSMCConnection) {
        service.probeSMCConnection([reply](bool success, std::uint8_t bclm, const std::optional<QString>& message) {
            reply.send(Values().addBool(success).addUInt8(bclm).addOptionalString(message));
        });
    } else if (selector == S::checkOptimizedBatteryCharging) {
        service.checkOptimizedBatteryCharging(answerResult(reply));
    } else if (selector == S::disableOptimizedBatteryCharging) {
        service.disableOptimizedBatteryCharging(answerResult(reply));
    } else if (selector == S::readNativeChargeLimit) {
        service.readNativeChargeLimit(
            [reply](const std::optional<qint64>& limit) { reply.send(Values().addOptionalNumber(limit)); });
    } else if (selector == S::blockCalibrationOverride) {
        service.blockCalibrationOverride(answerBool(reply));
    } else {
        return false;
    }
    return true;
}

bool dispatchClientCall(BrenmoralixClientProtocol& client, const platform::ipc::IncomingCall& call) {
    namespace S = ClientSelector;
    const Values& arguments = call.arguments;
    if (call.selector == S::batteryStateDidChange) {
        client.batteryStateDidChange(arguments.record<KXBatteryState>(0));
    } else if (call.selector == S::calibrationProgressDidUpdate) {
        client.calibrationProgressDidUpdate(arguments.toString(0), arguments.toDouble(1), arguments.toInt(2));
    } else if (call.selector == S::sendLocalNotification) {
        client.sendLocalNotification(arguments.toString(0), arguments.toString(1), arguments.toString(2),
                                     arguments.toString(3), arguments.toInt(4));
    } else {
        return false;
    }
    return true;
}

BrenmoralixDaemonProxy::BrenmoralixDaemonProxy(platform::ipc::ConnectionPtr connection,
                                               platform::ipc::ErrorHandler onError)
    : connection_(std::move(connection)), onError_(std::move(onError)) {}

void BrenmoralixDaemonProxy::call(const QString& selector, Values arguments, platform::ipc::ReplyHandler onReply) {
    if (!connection_) {
        if (onError_)
            onError_(
                platform::ipc::Error{platform::ipc::ErrorCode::ConnectionInvalid, QStringLiteral("no connection")});
        return;
    }
    connection_->call(selector, std::move(arguments), std::move(onReply), onError_);
}

namespace {

platform::ipc::ReplyHandler resultFrom(ResultReply reply) {
    return [reply = std::move(reply)](const Values& values) { reply(values.toBool(0), values.toOptionalString(1)); };
}

platform::ipc::ReplyHandler boolFrom(BoolReply reply) {
    return [reply = std::move(reply)](const Values& values) { reply(values.toBool(0)); };
}

} // namespace

void BrenmoralixDaemonProxy::getProtocolVersion(VersionReply reply) {
    call(DaemonSelector::getProtocolVersion, {},
         [reply = std::move(reply)](const Values& values) { reply(values.toInt(0)); });
}

void BrenmoralixDaemonProxy::getBatteryState(StateReply reply) {
    call(DaemonSelector::getBatteryState, {},
         [reply = std::move(reply)](const Values& values) { reply(values.record<KXBatteryState>(0)); });
}

void BrenmoralixDaemonProxy::getAnalyticsHistory(HistoryReply reply) {
    call(DaemonSelector::getAnalyticsHistory, {},
         [reply = std::move(reply)](const Values& values) { reply(values.recordArray<KXHistorySnapshot>(0)); });
}

void BrenmoralixDaemonProxy::updateSettingsJSON(const QString& json) {
    if (connection_)
        connection_->send(DaemonSelector::updateSettingsJSON, Values().addString(json));
}

void BrenmoralixDaemonProxy::toggleCharging(BoolReply reply) {
    call(DaemonSelector::toggleCharging, {}, boolFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::startDischargeMode(double targetPercentage, ResultReply reply) {
    call(DaemonSelector::startDischargeMode, Values().addDouble(targetPercentage), resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::cancelDischargeMode(ResultReply reply) {
    call(DaemonSelector::cancelDischargeMode, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::startSailingMode(double limit, double hysteresis, ResultReply reply) {
    call(DaemonSelector::startSailingMode, Values().addDouble(limit).addDouble(hysteresis),
         resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::cancelSailingMode(ResultReply reply) {
    call(DaemonSelector::cancelSailingMode, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::startCalibration(ResultReply reply) {
    call(DaemonSelector::startCalibration, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::cancelCalibration(ResultReply reply) {
    call(DaemonSelector::cancelCalibration, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::probeSMCConnection(ProbeReply reply) {
    call(DaemonSelector::probeSMCConnection, {}, [reply = std::move(reply)](const Values& values) {
        reply(values.toBool(0), values.toUInt8(1), values.toOptionalString(2));
    });
}

void BrenmoralixDaemonProxy::checkOptimizedBatteryCharging(ResultReply reply) {
    call(DaemonSelector::checkOptimizedBatteryCharging, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::disableOptimizedBatteryCharging(ResultReply reply) {
    call(DaemonSelector::disableOptimizedBatteryCharging, {}, resultFrom(std::move(reply)));
}

void BrenmoralixDaemonProxy::readNativeChargeLimit(NativeLimitReply reply) {
    call(DaemonSelector::readNativeChargeLimit, {},
         [reply = std::move(reply)](const Values& values) { reply(values.toOptionalNumber(0)); });
}

void BrenmoralixDaemonProxy::blockCalibrationOverride(BoolReply reply) {
    call(DaemonSelector::blockCalibrationOverride, {}, boolFrom(std::move(reply)));
}

BrenmoralixClientProxy::BrenmoralixClientProxy(platform::ipc::ConnectionPtr connection)
    : connection_(std::move(connection)) {}

void BrenmoralixClientProxy::batteryStateDidChange(const KXBatteryState& state) {
    if (connection_)
        connection_->send(ClientSelector::batteryStateDidChange, Values().addRecord(state));
}

void BrenmoralixClientProxy::calibrationProgressDidUpdate(const QString& phase, double percentage,
                                                          qint64 estimatedMinutesRemaining) {
    if (connection_ && connection_->remoteResponds(ClientSelector::calibrationProgressDidUpdate))
        connection_->send(ClientSelector::calibrationProgressDidUpdate,
                          Values().addString(phase).addDouble(percentage).addInt(estimatedMinutesRemaining));
}

void BrenmoralixClientProxy::sendLocalNotification(const QString& id, const QString& title, const QString& body,
                                                   const QString& categoryIdentifier, qint64 interruptionLevel) {
    if (connection_ && connection_->remoteResponds(ClientSelector::sendLocalNotification))
        connection_->send(ClientSelector::sendLocalNotification, Values()
                                                                     .addString(id)
                                                                     .addString(title)
                                                                     .addString(body)
                                                                     .addString(categoryIdentifier)
                                                                     .addInt(interruptionLevel));
}
