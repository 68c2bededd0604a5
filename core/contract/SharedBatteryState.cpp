#include "core/contract/SharedBatteryState.h"

#include "core/contract/JsonCoding.h"
#include "core/contract/NamedCases.h"
#include "platform/text/TextForms.h"

#include <atomic>
#include <cmath>

using contract::dates::Date;

QString rawValue(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("macOS");
    case DevicePlatform::iOS:
        return QStringLiteral("iOS");
    case DevicePlatform::watchOS:
        return QStringLiteral("watchOS");
    }
    return {};
}

std::optional<DevicePlatform> devicePlatformFromRawValue(QStringView name) {
    return contract::caseNamed(kAllDevicePlatforms, name);
}

QString displayName(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("Mac");
    case DevicePlatform::iOS:
        return QStringLiteral("iPhone");
    case DevicePlatform::watchOS:
        return QStringLiteral("Apple Watch");
    }
    return {};
}

QString sfSymbol(DevicePlatform platform) {
    switch (platform) {
    case DevicePlatform::macOS:
        return QStringLiteral("macbook");
    case DevicePlatform::iOS:
        return QStringLiteral("iphone");
    case DevicePlatform::watchOS:
        return QStringLiteral("applewatch");
    }
    return {};
}

namespace {

std::atomic<quint64> nextAnonymousSerial{1};

// Feeds values into one hash in order; optionals as a marker and then their value.
class Hasher {
public:
    void add(double value) {
        // 0.0 and -0.0 are equal, so they must hash alike.
        mix(std::hash<double>{}(value == 0 ? 0.0 : value));
    }
    void add(bool value) { mix(value ? 1u : 2u); }
    void add(qint64 value) { mix(std::hash<qint64>{}(value)); }
    void add(const QString& value) { mix(qHash(value)); }
    void add(Date value) { add(static_cast<qint64>(value.time_since_epoch().count())); }
    void add(CalibrationPhase value) { mix(static_cast<std::size_t>(value) + 17); }
    template <class T> void add(const std::optional<T>& value) {
        mix(value ? 0x5bd1e995u : 0x1b873593u);
        if (value)
            add(*value);
    }
    std::size_t value() const { return seed_; }

private:
    void mix(std::size_t value) { seed_ ^= value + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
    std::size_t seed_ = 0;
};

template <class T, class Check, class Take>
std::optional<T> valueOf(const QJsonObject& object, QStringView key, Check check, Take take) {
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        return std::nullopt;
    const QJsonValue value = found.value();
    if (!check(value))
        return std::nullopt;
    return take(value);
}

std::optional<double> numberAt(const QJsonObject& object, QStringView key) {
    return valueOf<double>(object, key, std::mem_fn(&QJsonValue::isDouble),
                           [](const QJsonValue& v) { return v.toDouble(); });
}

std::optional<bool> flagAt(const QJsonObject& object, QStringView key) {
    return valueOf<bool>(object, key, std::mem_fn(&QJsonValue::isBool), [](const QJsonValue& v) { return v.toBool(); });
}

std::optional<QString> textAt(const QJsonObject& object, QStringView key) {
    return valueOf<QString>(object, key, std::mem_fn(&QJsonValue::isString),
                            [](const QJsonValue& v) { return v.toString(); });
}

std::optional<Date> dateAt(const QJsonObject& object, QStringView key) {
    const auto seconds = numberAt(object, key);
    return seconds ? contract::dates::fromSecondsSince1970(*seconds) : std::nullopt;
}

} // namespace

SharedBatteryState::AnonymousSerial::AnonymousSerial()
    : value(nextAnonymousSerial.fetch_add(1, std::memory_order_relaxed)) {}

QString SharedBatteryState::id() const {
    if (deviceID)
        return *deviceID;
    return QStringLiteral("unknown_%1_%2").arg(platform::decimalText(percentage)).arg(anonymousSerial.value);
}

std::optional<DevicePlatform> SharedBatteryState::platformEnum() const {
    return platform ? devicePlatformFromRawValue(*platform) : std::nullopt;
}

bool SharedBatteryState::operator==(const SharedBatteryState& other) const {
    return fields() == other.fields();
}

std::size_t SharedBatteryState::hashValue() const {
    Hasher hasher;
    std::apply([&](const auto&... field) { (hasher.add(field), ...); }, fields());
    return hasher.value();
}

std::optional<RemoteCommandDictionary> SharedBatteryState::localSyncCommandDictionary(const RemoteCommand& command) {
    using contract::json::DateForm;
    contract::json::ObjectWriter out;
    out.number(QStringLiteral("remoteChargeLimit"), command.limit);
    out.boolean(QStringLiteral("remoteAppleMode"), command.mode);
    out.date(QStringLiteral("commandTimestamp"), command.timestamp, DateForm::SecondsSince1970);
    out.optionalDate(QStringLiteral("profileEditedAt"), command.profileEditedAt, DateForm::SecondsSince1970);
    out.optionalBoolean(QStringLiteral("isStorageModeEnabled"), command.storageMode);
    out.optionalNumber(QStringLiteral("remoteLowBatteryLimit"), command.lowBatteryLimit);
    out.optionalString(QStringLiteral("targetDeviceID"), command.targetDeviceID);
    out.optionalString(QStringLiteral("senderDeviceID"), command.senderDeviceID);
    out.optionalString(QStringLiteral("remoteSailingMode"), command.sailingMode);
    out.optionalNumber(QStringLiteral("remoteHysteresis"), command.hysteresis);
    out.optionalBoolean(QStringLiteral("remoteNotifyOnHeat"), command.notifyOnHeat);
    out.optionalBoolean(QStringLiteral("remoteStopOnSleep"), command.stopOnSleep);
    out.optionalBoolean(QStringLiteral("remoteSmartContext"), command.smartContext);
    out.optionalString(QStringLiteral("calendarRulesJSON"), command.calendarRulesJSON);
    out.optionalBoolean(QStringLiteral("startCalibration"), command.startCalibration);
    out.optionalBoolean(QStringLiteral("cancelCalibration"), command.cancelCalibration);
    if (!out.ok())
        return std::nullopt;
    return out.object();
}

SharedBatteryState SharedBatteryState::fromLocalSyncCommand(const RemoteCommandDictionary& command) {
    SharedBatteryState state;
    state.percentage = 0;
    state.isCharging = false;
    state.powerSource = QStringLiteral("Local");
    state.timeToFull = -1;
    state.timeToEmpty = -1;
    state.remoteChargeLimit = numberAt(command, u"remoteChargeLimit");
    state.remoteAppleMode = flagAt(command, u"remoteAppleMode");
    state.isStorageModeEnabled = flagAt(command, u"isStorageModeEnabled");
    state.remoteLowBatteryLimit = numberAt(command, u"remoteLowBatteryLimit");
    state.commandTimestamp = dateAt(command, u"commandTimestamp");
    state.profileEditedAt = dateAt(command, u"profileEditedAt");
    state.remoteSailingMode = textAt(command, u"remoteSailingMode");
    state.remoteHysteresis = numberAt(command, u"remoteHysteresis");
    state.remoteNotifyOnHeat = flagAt(command, u"remoteNotifyOnHeat");
    state.remoteStopOnSleep = flagAt(command, u"remoteStopOnSleep");
    state.remoteSmartContext = flagAt(command, u"remoteSmartContext");
    state.calendarRulesJSON = textAt(command, u"calendarRulesJSON");
    state.startCalibration = flagAt(command, u"startCalibration");
    state.cancelCalibration = flagAt(command, u"cancelCalibration");
    state.targetDeviceID = textAt(command, u"targetDeviceID");
    state.senderDeviceID = textAt(command, u"senderDeviceID");
    return state;
}
