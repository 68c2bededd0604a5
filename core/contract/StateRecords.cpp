/*
 * Writes the service's state record and the history sample to the link and reads them back. The
 * state record's coding is generated from its table, with the field's type choosing the writeField
 * or readField overload, while the history sample is coded by hand. A bad value does not stop a
 * decoder: it marks the reader as failed, the remaining fields are still read, and the check at
 * the end drops the whole record.
 */
#include "core/contract/StateRecords.h"

#include "platform/clock/Scheduler.h"

#include <chrono>
#include <mutex>

using platform::ipc::RecordReader;
using platform::ipc::RecordWriter;

namespace {

// The link carries dates to the millisecond.
QDateTime toLinkDate(contract::dates::Date date) {
    // Floor rounds towards the earlier time on both sides of 1970: 1.9 ms becomes 1 and -0.5 ms
    // becomes -1. A date read back can thus be up to a millisecond earlier than the one written.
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
    // In nanoseconds this is 9.2e18, just under the 9.223e18 that a signed 64-bit count holds. The
    // check has to come before the conversion below, which could overflow.
    constexpr qint64 kLargest = 9'200'000'000'000;
    if (milliseconds > kLargest || milliseconds < -kLargest)
        return std::nullopt;
    return contract::dates::Date(std::chrono::milliseconds(milliseconds));
}

// An optional date read from the link; fails the record when the date cannot be held.
std::optional<contract::dates::Date> readOptionalDate(RecordReader& in, const QString& key) {
    const std::optional<QDateTime> value = in.getOptionalDate(key);
    // An absent date is valid and leaves the reader untouched; only a date that is present but
    // cannot be held fails the record.
    if (!value)
        return std::nullopt;
    const auto date = fromLinkDate(*value);
    if (!date)
        in.fail(QStringLiteral("%1: date out of range").arg(key));
    return date;
}

// The coding of one field of the state record, by its type. Reading starts from the field's value
// in a new record, which a missing key leaves as it is.
void writeField(RecordWriter& out, const QString& key, bool value) {
    out.setBool(key, value);
}
void writeField(RecordWriter& out, const QString& key, qint64 value) {
    out.setInt(key, value);
}
// A byte travels as an integer. Without this overload the call would be ambiguous, as a byte
// converts equally well to bool, qint64 and double.
void writeField(RecordWriter& out, const QString& key, std::uint8_t value) {
    out.setInt(key, value);
}
void writeField(RecordWriter& out, const QString& key, double value) {
    out.setDouble(key, value);
}
void writeField(RecordWriter& out, const QString& key, const QString& value) {
    out.setString(key, value);
}
void writeField(RecordWriter& out, const QString& key, const std::optional<contract::dates::Date>& value) {
    out.setOptionalDate(key, toLinkDate(value));
}

bool readField(RecordReader& in, const QString& key, bool start) {
    return in.getBool(key, start);
}
qint64 readField(RecordReader& in, const QString& key, qint64 start) {
    return in.getInt(key, start);
}
double readField(RecordReader& in, const QString& key, double start) {
    return in.getDouble(key, start);
}
QString readField(RecordReader& in, const QString& key, const QString& start) {
    return in.getString(key, start);
}
// The one type that cannot hold every integer: a value outside a byte is no record at all.
std::uint8_t readField(RecordReader& in, const QString& key, std::uint8_t start) {
    // Read at full width so that the range can be checked before narrowing.
    const qint64 value = in.getInt(key, start);
    if (value < 0 || value > 255)
        in.fail(QStringLiteral("%1 %2 is outside 0...255").arg(key).arg(value));
    // After a failure this still wraps, 300 becoming 44, but the decoder then returns no record,
    // so the wrapped value goes nowhere.
    return static_cast<std::uint8_t>(value);
}
// The start value is ignored and a missing key gives nothing. That matches the table, where both
// optional dates start empty; a row with another start would lose it here.
std::optional<contract::dates::Date> readField(RecordReader& in, const QString& key,
                                               const std::optional<contract::dates::Date>&) {
    return readOptionalDate(in, key);
}

} // namespace

// Both macros use the names `out`, `in` and `v` of the function they expand in, so those names
// must stay as they are.
#define BRX_STATE_WRITE(key, ...) writeField(out, QStringLiteral(#key), v.key);
// The field's own start value is passed as the fallback, then the rule is applied to the result.
// With dayHourOr(22), 24 becomes 22 and 5 stays 5, while a missing key gives the start 0, which is
// a valid hour and stays 0.
#define BRX_STATE_READ(key, type, start, from, rule, ...)                                                              \
    v.key = ::contract::state::rule(readField(in, QStringLiteral(#key), v.key));

void platform::ipc::RecordTraits<KXBatteryState>::encode(const KXBatteryState& v,
                                                         RecordWriter& out){BRX_BATTERY_STATE(BRX_STATE_WRITE)}

std::optional<KXBatteryState> platform::ipc::RecordTraits<KXBatteryState>::decode(RecordReader& in) {
    // Must be a fresh record, since its start values are what missing keys decode to.
    KXBatteryState v;
    BRX_BATTERY_STATE(BRX_STATE_READ)
    if (!in.ok())
        return std::nullopt;
    return v;
}

void platform::ipc::RecordTraits<KXHistorySnapshot>::encode(const KXHistorySnapshot& v, RecordWriter& out) {
    // These keys are spelled again in decode below, and the two lists must agree: a key changed on
    // one side reads as missing.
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
    // A date out of range also gets the current time here, but it has already failed the reader,
    // so the sample is dropped below.
    v.timestamp = timestamp.value_or(platform::Scheduler::shared().wallNow());
    v.percentage = in.getDouble(QStringLiteral("percentage"));
    v.health = in.getDouble(QStringLiteral("health"));
    // Repeats the start value of the struct's field, so a change to one needs the same change to
    // the other.
    v.thermalState = in.getString(QStringLiteral("thermalState"), QStringLiteral("Nominal"));
    v.isCharging = in.getBool(QStringLiteral("isCharging"));
    v.temperature = in.getDouble(QStringLiteral("temperature"));
    if (!in.ok())
        return std::nullopt;
    return v;
}

void registerBrenmoralixRecordTypes() {
    static std::once_flag once;
    // Threads that call at the same time wait for the first to finish, so both types are
    // registered whenever this returns.
    std::call_once(once, [] {
        platform::ipc::registerRecordType<KXBatteryState>();
        platform::ipc::registerRecordType<KXHistorySnapshot>();
    });
}
