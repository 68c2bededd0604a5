#include "core/contract/BrenmoralixProtocol.h"

#include "platform/clock/Scheduler.h"

#include <chrono>
#include <mutex>

const QString kDaemonServiceName = QStringLiteral("app.brenmoralix.daemon");
const QString kApplicationBundleIdentifier = QStringLiteral("app.brenmoralix.ostrelle");

platform::identity::Requirement applicationRequirement() {
    return platform::identity::Requirement::forIdentifier(kApplicationBundleIdentifier);
}

platform::identity::Requirement daemonRequirement() {
    return platform::identity::Requirement::forIdentifier(kDaemonServiceName);
}

using platform::ipc::RecordReader;
using platform::ipc::RecordWriter;
using platform::ipc::Values;
using platform::ipc::ValueSpec;

namespace {

// The link carries dates to the millisecond.
QDateTime toLinkDate(contract::dates::Date date) {
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(milliseconds.count(), Qt::UTC);
}

std::optional<QDateTime> toLinkDate(const std::optional<contract::dates::Date>& date) {
    return date ? std::optional<QDateTime>(toLinkDate(*date)) : std::nullopt;
}

// Nothing for a date beyond what our clock holds (about 292 years either side of 1970).
std::optional<contract::dates::Date> fromLinkDate(const QDateTime& date) {
    if (!date.isValid())
        return std::nullopt;
    const qint64 milliseconds = date.toMSecsSinceEpoch();
    constexpr qint64 kLargest = 9'200'000'000'000;
    if (milliseconds > kLargest || milliseconds < -kLargest)
        return std::nullopt;
    return contract::dates::Date(std::chrono::milliseconds(milliseconds));
}

// An optional date read from the link; fails the record when the date cannot be held.
std::optional<contract::dates::Date> readOptionalDate(RecordReader& in, const QString& key) {
    const std::optional<QDateTime> value = in.getOptionalDate(key);
    if (!value)
        return std::nullopt;
    const auto date = fromLinkDate(*value);
    if (!date)
        in.fail(QStringLiteral("%1: date out of range").arg(key));
    return date;
}

qint64 hourOr(qint64 hour, qint64 fallback) {
    return hour >= 0 && hour <= 23 ? hour : fallback;
}

} // namespace

void platform::ipc::RecordTraits<KXBatteryState>::encode(const KXBatteryState& v, RecordWriter& out) {
    out.setDouble(QStringLiteral("percentage"), v.percentage);
    out.setBool(QStringLiteral("isCharging"), v.isCharging);
    out.setString(QStringLiteral("powerSource"), v.powerSource);
    out.setString(QStringLiteral("thermalState"), v.thermalState);
    out.setDouble(QStringLiteral("customChargeLimit"), v.customChargeLimit);
    out.setDouble(QStringLiteral("customHysteresis"), v.customHysteresis);
    out.setInt(QStringLiteral("timeToFull"), v.timeToFull);
    out.setInt(QStringLiteral("timeToEmpty"), v.timeToEmpty);
    out.setBool(QStringLiteral("isStorageModeEnabled"), v.isStorageModeEnabled);
    out.setBool(QStringLiteral("isDischargeActive"), v.isDischargeActive);
    out.setDouble(QStringLiteral("dischargeTarget"), v.dischargeTarget);
    out.setDouble(QStringLiteral("acWatts"), v.acWatts);
    out.setDouble(QStringLiteral("batteryWatts"), v.batteryWatts);
    out.setString(QStringLiteral("calibrationPhase"), v.calibrationPhase);
    out.setDouble(QStringLiteral("calibrationStartPercentage"), v.calibrationStartPercentage);
    out.setBool(QStringLiteral("isSailingModeActive"), v.isSailingModeActive);
    out.setDouble(QStringLiteral("sailingLimit"), v.sailingLimit);
    out.setDouble(QStringLiteral("sailingHysteresis"), v.sailingHysteresis);
    out.setString(QStringLiteral("sailingState"), v.sailingState);
    out.setBool(QStringLiteral("smartSystemModeSupported"), v.smartSystemModeSupported);
    out.setBool(QStringLiteral("isSmartSystemModeActive"), v.isSmartSystemModeActive);
    out.setBool(QStringLiteral("isPrecisionHoldActive"), v.isPrecisionHoldActive);
    out.setInt(QStringLiteral("nativeChargeLimit"), v.nativeChargeLimit);
    out.setBool(QStringLiteral("isCalibrationGuardActive"), v.isCalibrationGuardActive);
    out.setInt(QStringLiteral("calibrationMinutesRemaining"), v.calibrationMinutesRemaining);
    out.setDouble(QStringLiteral("calibrationPhaseEndTime"), v.calibrationPhaseEndTime);
    out.setBool(QStringLiteral("calibrationAutoTriggerEnabled"), v.calibrationAutoTriggerEnabled);
    out.setString(QStringLiteral("calibrationAutoWindowMode"), v.calibrationAutoWindowMode);
    out.setInt(QStringLiteral("calibrationAutoStartHour"), v.calibrationAutoStartHour);
    out.setInt(QStringLiteral("calibrationAutoEndHour"), v.calibrationAutoEndHour);
    out.setBool(QStringLiteral("nativeLimitConflict"), v.nativeLimitConflict);
    out.setString(QStringLiteral("chargeOverrideReason"), v.chargeOverrideReason);
    out.setBool(QStringLiteral("calibrationRecommended"), v.calibrationRecommended);
    out.setBool(QStringLiteral("calibrationUrgent"), v.calibrationUrgent);
    out.setString(QStringLiteral("calibrationRecommendationReasons"), v.calibrationRecommendationReasons);
    out.setOptionalDate(QStringLiteral("healthForecast80pctDate"), toLinkDate(v.healthForecast80pctDate));
    out.setDouble(QStringLiteral("healthForecastConfidence"), v.healthForecastConfidence);
    out.setDouble(QStringLiteral("cyclesPerWeek"), v.cyclesPerWeek);
    out.setDouble(QStringLiteral("thermalStressScore"), v.thermalStressScore);
    out.setOptionalDate(QStringLiteral("suggestedCalibrationWindow"), toLinkDate(v.suggestedCalibrationWindow));
    out.setString(QStringLiteral("powerDrainJSON"), v.powerDrainJSON);
    out.setBool(QStringLiteral("travelPrecisionEnabled"), v.travelPrecisionEnabled);
    out.setInt(QStringLiteral("travelAirportBufferMinutes"), v.travelAirportBufferMinutes);
    out.setInt(QStringLiteral("travelAdditionalCushionMinutes"), v.travelAdditionalCushionMinutes);
    out.setString(QStringLiteral("settingsSaveFailure"), v.settingsSaveFailure);
}

std::optional<KXBatteryState> platform::ipc::RecordTraits<KXBatteryState>::decode(RecordReader& in) {
    const KXBatteryState absent;
    KXBatteryState v;
    v.percentage = in.getDouble(QStringLiteral("percentage"));
    v.isCharging = in.getBool(QStringLiteral("isCharging"));
    v.powerSource = in.getString(QStringLiteral("powerSource"), absent.powerSource);
    v.thermalState = in.getString(QStringLiteral("thermalState"), absent.thermalState);
    v.customChargeLimit = in.getDouble(QStringLiteral("customChargeLimit"));
    v.customHysteresis = in.getDouble(QStringLiteral("customHysteresis"));
    v.timeToFull = in.getInt(QStringLiteral("timeToFull"));
    v.timeToEmpty = in.getInt(QStringLiteral("timeToEmpty"));
    v.isStorageModeEnabled = in.getBool(QStringLiteral("isStorageModeEnabled"));
    v.isDischargeActive = in.getBool(QStringLiteral("isDischargeActive"));
    v.dischargeTarget = in.getDouble(QStringLiteral("dischargeTarget"));
    v.acWatts = in.getDouble(QStringLiteral("acWatts"));
    v.batteryWatts = in.getDouble(QStringLiteral("batteryWatts"));
    v.calibrationPhase = in.getString(QStringLiteral("calibrationPhase"), absent.calibrationPhase);
    v.calibrationStartPercentage = in.getDouble(QStringLiteral("calibrationStartPercentage"));
    v.isSailingModeActive = in.getBool(QStringLiteral("isSailingModeActive"));
    v.sailingLimit = in.getDouble(QStringLiteral("sailingLimit"));
    v.sailingHysteresis = in.getDouble(QStringLiteral("sailingHysteresis"));
    v.sailingState = in.getString(QStringLiteral("sailingState"), absent.sailingState);
    v.smartSystemModeSupported = in.getBool(QStringLiteral("smartSystemModeSupported"));
    v.isSmartSystemModeActive = in.getBool(QStringLiteral("isSmartSystemModeActive"));
    v.isPrecisionHoldActive = in.getBool(QStringLiteral("isPrecisionHoldActive"));
    // The one field that cannot hold every integer: a value outside a byte is no record at all.
    const qint64 nativeLimit = in.getInt(QStringLiteral("nativeChargeLimit"));
    if (nativeLimit < 0 || nativeLimit > 255)
        in.fail(QStringLiteral("nativeChargeLimit %1 is outside 0...255").arg(nativeLimit));
    v.nativeChargeLimit = static_cast<std::uint8_t>(nativeLimit);
    v.isCalibrationGuardActive = in.getBool(QStringLiteral("isCalibrationGuardActive"));
    v.calibrationMinutesRemaining = in.getInt(QStringLiteral("calibrationMinutesRemaining"));
    v.calibrationPhaseEndTime = in.getDouble(QStringLiteral("calibrationPhaseEndTime"));
    v.calibrationAutoTriggerEnabled = in.getBool(QStringLiteral("calibrationAutoTriggerEnabled"));
    v.calibrationAutoWindowMode =
        in.getString(QStringLiteral("calibrationAutoWindowMode"), absent.calibrationAutoWindowMode);
    // Hours outside a day fall back to the default window, 22 to 7.
    v.calibrationAutoStartHour = hourOr(in.getInt(QStringLiteral("calibrationAutoStartHour")), 22);
    v.calibrationAutoEndHour = hourOr(in.getInt(QStringLiteral("calibrationAutoEndHour")), 7);
    v.nativeLimitConflict = in.getBool(QStringLiteral("nativeLimitConflict"));
    v.chargeOverrideReason = in.getString(QStringLiteral("chargeOverrideReason"));
    v.calibrationRecommended = in.getBool(QStringLiteral("calibrationRecommended"));
    v.calibrationUrgent = in.getBool(QStringLiteral("calibrationUrgent"));
    v.calibrationRecommendationReasons = in.getString(QStringLiteral("calibrationRecommendationReasons"));
    v.healthForecast80pctDate = readOptionalDate(in, QStringLiteral("healthForecast80pctDate"));
    v.healthForecastConfidence = in.getDouble(QStringLiteral("healthForecastConfidence"));
    v.cyclesPerWeek = in.getDouble(QStringLiteral("cyclesPerWeek"));
    v.thermalStressScore = in.getDouble(QStringLiteral("thermalStressScore"));
    v.suggestedCalibrationWindow = readOptionalDate(in, QStringLiteral("suggestedCalibrationWindow"));
    v.powerDrainJSON = in.getString(QStringLiteral("powerDrainJSON"));
    v.travelPrecisionEnabled = in.getBool(QStringLiteral("travelPrecisionEnabled"));
    v.travelAirportBufferMinutes = in.getInt(QStringLiteral("travelAirportBufferMinutes"));
    v.travelAdditionalCushionMinutes = in.getInt(QStringLiteral("travelAdditionalCushionMinutes"));
    v.settingsSaveFailure = in.getString(QStringLiteral("settingsSaveFailure"));
    if (!in.ok())
        return std::nullopt;
    return v;
}

void platform::ipc::RecordTraits<KXHistorySnapshot>::encode(const KXHistorySnapshot& v, RecordWriter& out) {
    out.setDate(QStringLiteral("timestamp"), toLinkDate(v.timestamp));
    out.setDouble(QStringLiteral("percentage"), v.percentage);
    out.setDouble(QStringLiteral("health"), v.health);
    out.setString(QStringLiteral("thermalState"), v.thermalState);
    out.setBool(QStringLiteral("isCharging"), v.isCharging);
    out.setDouble(QStringLiteral("temperature"), v.temperature);
}

std::optional<KXHistorySnapshot> platform::ipc::RecordTraits<KXHistorySnapshot>::decode(RecordReader& in) {
    KXHistorySnapshot v;
    const std::optional<contract::dates::Date> timestamp = readOptionalDate(in, QStringLiteral("timestamp"));
    v.timestamp = timestamp.value_or(platform::Scheduler::shared().wallNow());
    v.percentage = in.getDouble(QStringLiteral("percentage"));
    v.health = in.getDouble(QStringLiteral("health"));
    v.thermalState = in.getString(QStringLiteral("thermalState"), QStringLiteral("Nominal"));
    v.isCharging = in.getBool(QStringLiteral("isCharging"));
    v.temperature = in.getDouble(QStringLiteral("temperature"));
    if (!in.ok())
        return std::nullopt;
    return v;
}

void registerBrenmoralixRecordTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::ipc::registerRecordType<KXBatteryState>();
        platform::ipc::registerRecordType<KXHistorySnapshot>();
    });
}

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
