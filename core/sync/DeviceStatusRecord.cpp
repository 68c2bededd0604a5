/*
 * Turns a device status record from the cloud into a `SharedBatteryState`. `stateFromRecord` walks
 * the state's field table: the row decides whether the record holds the field and whether this
 * kind of read takes it, and the overloads of `FieldReader` choose the record's accessor by the
 * field's type. Texts pass through a length limit on the way, except those that belong to the read
 * of one record alone. The charge limits are settled last, once the fields are filled.
 */
#include "core/sync/DeviceStatusRecord.h"

#include <QRegularExpression>

namespace devicesync::status {
namespace {

using contract::shared::InRecord;
using platform::cloud::Record;

// A text as every read of a record bounds it (see kMaximumNameLength).
std::optional<QString> boundedText(const Record& r, const QString& key) {
    std::optional<QString> text = r.stringValue(key);
    if (!text)
        return text;
    if (key == keys::calendarRulesJSON)
        return text->size() <= kMaximumRulesJSONLength ? text : std::nullopt;
    if (key == keys::senderDeviceID)
        return text->size() <= kMaximumIdentifierLength ? text : std::nullopt;
    // The cut never splits a surrogate pair: when the 128th unit is the first half of one, 127
    // units are kept.
    if (text->size() > kMaximumNameLength)
        text->truncate(text->at(kMaximumNameLength - 1).isHighSurrogate() ? kMaximumNameLength - 1
                                                                          : kMaximumNameLength);
    return text;
}

// One field from the record, by its type. A plain value the record lacks stays at its start; the
// profile's texts, which only the read of one record takes, are read as they are.
struct FieldReader {
    const Record& record;
    bool boundTexts;

    void operator()(const QString& key, double& field) const { field = record.doubleValue(key).value_or(field); }
    void operator()(const QString& key, bool& field) const { field = record.boolValue(key).value_or(field); }
    void operator()(const QString& key, std::optional<double>& field) const { field = record.doubleValue(key); }
    void operator()(const QString& key, std::optional<bool>& field) const { field = record.boolValue(key); }
    void operator()(const QString& key, std::optional<platform::WallTime>& field) const {
        field = record.dateValue(key);
    }
    void operator()(const QString& key, std::optional<qint64>& field) const {
        const auto n = record.integerValue(key);
        field = n ? std::optional<qint64>(*n) : std::nullopt;
    }
    void operator()(const QString& key, std::optional<QString>& field) const {
        field = boundTexts ? boundedText(record, key) : record.stringValue(key);
    }
    // The phase is bounded whatever `boundTexts` says, since its text is only matched against the
    // known phases and not kept.
    void operator()(const QString& key, std::optional<CalibrationPhase>& field) const {
        const auto phase = boundedText(record, key);
        field = phase ? calibrationPhaseFromRawValue(*phase) : std::nullopt;
    }
};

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
    // `REGISTRY` is refused because `recordName` would turn it into `kRegistryName`, and the
    // device would share the registry's record.
    return form.match(deviceID).hasMatch() && deviceID != QLatin1String("REGISTRY");
}

SharedBatteryState stateFromRecord(const Record& record, Read read) {
    SharedBatteryState state;
    state.deviceID = deviceIDOf(record.id().name);
    state.powerSource = QStringLiteral("Cloud");
    contract::shared::forEachField(
        [&](auto row, const QString& key, auto& field) {
            // Decided at compile time, so rows the record does not give back need no `FieldReader`
            // overload for their type.
            constexpr InRecord in = decltype(row)::record;
            if constexpr (in == InRecord::both || in == InRecord::fleet || in == InRecord::one) {
                // Past the first test the row is `fleet` or `one`, and the two comparisons agree
                // only when the row matches the read: a `one` row with `Read::one` gives false ==
                // false and is taken, with `Read::fleet` false == true and is skipped.
                if (in == InRecord::both || (in == InRecord::fleet) == (read == Read::fleet))
                    FieldReader{record, in != InRecord::one}(key, field);
            }
        },
        state);
    if (read == Read::fleet) {
        if (!state.appliedChargeLimit)
            state.appliedChargeLimit = state.remoteChargeLimit;
    } else if (const auto requested = record.doubleValue(keys::requestedChargeLimit)) {
        // The newer key wins: with 80 here and 60 under the old key, the result is 80.
        state.remoteChargeLimit = requested;
    }
    return state;
}

} // namespace devicesync::status
