#include "platform/ipc/Record.h"

#include <QHash>

#include <cmath>
#include <mutex>

namespace platform::ipc {
namespace {

QCborValue dateValue(const QDateTime& value) {
    if (!value.isValid())
        return QCborValue(QCborValue::Null);
    return QCborValue(QCborKnownTags::UnixTime_t, QCborValue(static_cast<double>(value.toMSecsSinceEpoch()) / 1000.0));
}

bool isDate(const QCborValue& value) {
    if (value.isDateTime())
        return true;
    if (!value.isTag() || value.tag() != QCborTag(QCborKnownTags::UnixTime_t))
        return false;
    const QCborValue seconds = value.taggedValue();
    return seconds.isInteger() || (seconds.isDouble() && std::isfinite(seconds.toDouble()));
}

QDateTime toDate(const QCborValue& value) {
    if (value.isDateTime())
        return value.toDateTime();
    const QCborValue seconds = value.taggedValue();
    const double s = seconds.isInteger() ? static_cast<double>(seconds.toInteger()) : seconds.toDouble();
    // Out of QDateTime's range reads as invalid rather than wrapping.
    constexpr double limit = 1.0e14;
    if (!(std::fabs(s) < limit))
        return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(s * 1000.0)), Qt::UTC);
}

bool isBool(const QCborValue& v) {
    return v.isBool();
}
bool isInteger(const QCborValue& v) {
    return v.isInteger();
}
bool isNumber(const QCborValue& v) {
    return v.isInteger() || v.isDouble();
}
bool isString(const QCborValue& v) {
    return v.isString();
}
bool isBytes(const QCborValue& v) {
    return v.isByteArray();
}

struct Registry {
    std::mutex mutex;
    QHash<QString, RecordType> types;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

RecordWriter& RecordWriter::setBool(const QString& key, bool value) {
    map_.insert(key, value);
    return *this;
}
RecordWriter& RecordWriter::setInt(const QString& key, std::int64_t value) {
    map_.insert(key, static_cast<qint64>(value));
    return *this;
}
RecordWriter& RecordWriter::setDouble(const QString& key, double value) {
    map_.insert(key, value);
    return *this;
}
RecordWriter& RecordWriter::setString(const QString& key, const QString& value) {
    map_.insert(key, value);
    return *this;
}
RecordWriter& RecordWriter::setOptionalString(const QString& key, const std::optional<QString>& value) {
    if (value)
        map_.insert(key, *value);
    return *this;
}
RecordWriter& RecordWriter::setOptionalInt(const QString& key, const std::optional<std::int64_t>& value) {
    if (value)
        map_.insert(key, static_cast<qint64>(*value));
    return *this;
}
RecordWriter& RecordWriter::setOptionalDouble(const QString& key, const std::optional<double>& value) {
    if (value)
        map_.insert(key, *value);
    return *this;
}
RecordWriter& RecordWriter::setDate(const QString& key, const QDateTime& value) {
    map_.insert(key, dateValue(value));
    return *this;
}
RecordWriter& RecordWriter::setOptionalDate(const QString& key, const std::optional<QDateTime>& value) {
    if (value)
        map_.insert(key, dateValue(*value));
    return *this;
}
RecordWriter& RecordWriter::setBytes(const QString& key, const QByteArray& value) {
    map_.insert(key, value);
    return *this;
}

std::optional<QCborValue> RecordReader::lookup(const QString& key, const char* expected,
                                               bool (*accepts)(const QCborValue&)) {
    const QCborValue value = map_.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!accepts(value)) {
        fail(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)));
        return std::nullopt;
    }
    return value;
}

bool RecordReader::contains(const QString& key) const {
    const QCborValue value = map_.value(key);
    return !value.isUndefined() && !value.isNull();
}

void RecordReader::fail(const QString& reason) {
    if (ok_) {
        ok_ = false;
        failure_ = reason;
    }
}

bool RecordReader::getBool(const QString& key, bool fallback) {
    const auto value = lookup(key, "a flag", isBool);
    return value ? value->toBool() : fallback;
}

std::int64_t RecordReader::getInt(const QString& key, std::int64_t fallback) {
    const auto value = lookup(key, "an integer", isInteger);
    return value ? value->toInteger() : fallback;
}

double RecordReader::getDouble(const QString& key, double fallback) {
    const auto value = lookup(key, "a number", isNumber);
    if (!value)
        return fallback;
    return value->isInteger() ? static_cast<double>(value->toInteger()) : value->toDouble();
}

QString RecordReader::getString(const QString& key, const QString& fallback) {
    const auto value = lookup(key, "a text", isString);
    return value ? value->toString() : fallback;
}

std::optional<QString> RecordReader::getOptionalString(const QString& key) {
    const auto value = lookup(key, "a text", isString);
    return value ? std::optional<QString>(value->toString()) : std::nullopt;
}

std::optional<std::int64_t> RecordReader::getOptionalInt(const QString& key) {
    const auto value = lookup(key, "an integer", isInteger);
    return value ? std::optional<std::int64_t>(value->toInteger()) : std::nullopt;
}

std::optional<double> RecordReader::getOptionalDouble(const QString& key) {
    if (!contains(key))
        return std::nullopt;
    const double value = getDouble(key);
    return ok_ ? std::optional<double>(value) : std::nullopt;
}

QDateTime RecordReader::getDate(const QString& key, const QDateTime& fallback) {
    const auto value = lookup(key, "a date", isDate);
    if (!value)
        return fallback;
    const QDateTime date = toDate(*value);
    if (!date.isValid())
        fail(QStringLiteral("\"%1\" is out of range").arg(key));
    return date.isValid() ? date : fallback;
}

std::optional<QDateTime> RecordReader::getOptionalDate(const QString& key) {
    if (!contains(key))
        return std::nullopt;
    const QDateTime date = getDate(key);
    return ok_ ? std::optional<QDateTime>(date) : std::nullopt;
}

QByteArray RecordReader::getBytes(const QString& key, const QByteArray& fallback) {
    const auto value = lookup(key, "bytes", isBytes);
    return value ? value->toByteArray() : fallback;
}

void registerRecordType(RecordType type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const QString name = type.name;
    r.types.insert(name, std::move(type));
}

std::optional<RecordType> findRecordType(const QString& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.types.constFind(name);
    if (it == r.types.cend())
        return std::nullopt;
    return *it;
}

} // namespace platform::ipc
