#include "core/sync/DeviceStatusRecord.h"

#include <QRegularExpression>

namespace devicesync::status {
namespace {

using platform::cloud::Record;

std::optional<double> readDouble(const Record& r, const QString& key) {
    return r.doubleValue(key);
}
std::optional<bool> readBool(const Record& r, const QString& key) {
    return r.boolValue(key);
}
std::optional<QString> readString(const Record& r, const QString& key) {
    std::optional<QString> text = r.stringValue(key);
    if (!text)
        return text;
    if (key == keys::calendarRulesJSON)
        return text->size() <= kMaximumRulesJSONLength ? text : std::nullopt;
    if (key == keys::senderDeviceID)
        return text->size() <= kMaximumIdentifierLength ? text : std::nullopt;
    if (text->size() > kMaximumNameLength)
        text->truncate(text->at(kMaximumNameLength - 1).isHighSurrogate() ? kMaximumNameLength - 1
                                                                          : kMaximumNameLength);
    return text;
}
std::optional<platform::WallTime> readDate(const Record& r, const QString& key) {
    return r.dateValue(key);
}
std::optional<qint64> readInteger(const Record& r, const QString& key) {
    if (auto n = r.integerValue(key))
        return qint64(*n);
    return std::nullopt;
}

} // namespace

QString recordName(const QString& deviceID) {
    return kRecordPrefix + deviceID;
}

QString deviceIDOf(const QString& name) {
    QString id = name;
    return id.remove(kRecordPrefix);
}

bool isWellFormedDeviceID(const QString& deviceID) {
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return form.match(deviceID).hasMatch() && deviceID != QLatin1String("REGISTRY");
}

SharedBatteryState stateFromRecord(const Record& record) {
    SharedBatteryState state;
    state.deviceID = deviceIDOf(record.id().name);
    state.percentage = record.doubleValue(keys::percentage).value_or(0);
    state.isCharging = record.boolValue(keys::isCharging).value_or(false);
    state.powerSource = QStringLiteral("Cloud");
    state.timeToFull = -1;
    state.timeToEmpty = -1;
#define BRX_READ_STATUS_KEY(name, kind) state.name = read##kind(record, keys::name);
    BRX_DEVICE_STATUS_READ_KEYS(BRX_READ_STATUS_KEY)
#undef BRX_READ_STATUS_KEY
    state.appliedChargeLimit = record.doubleValue(keys::appliedChargeLimit);
    if (!state.appliedChargeLimit)
        state.appliedChargeLimit = state.remoteChargeLimit;
    if (auto phase = readString(record, keys::calibrationPhase))
        state.calibrationPhase = calibrationPhaseFromRawValue(*phase);
    state.acWatts = 0;
    state.batteryWatts = 0;
    return state;
}

} // namespace devicesync::status
