/*
 * Reads typed members out of a JSON object and writes them into one, keeping the first failure
 * instead of throwing. Each reader method goes through member(), which checks presence and type,
 * and once something has failed it hands back empty values, so a record can read all its fields in
 * a row and have ok() checked once at the end. The writer likewise records its first failure and
 * carries on. The parse and text functions at the end convert between bytes and JSON objects or
 * arrays.
 */
#include "core/contract/JsonCoding.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace contract::json {

namespace {

QString typeName(QJsonValue::Type type) {
    switch (type) {
    case QJsonValue::Bool:
        return QStringLiteral("true or false");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("a value");
}

// Shared by parseObject and parseArray, which add their own check of the top-level type.
std::optional<QJsonDocument> parseDocument(const QByteArray& text, QString* error) {
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        detail::setError(
            error,
            QStringLiteral("not valid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString()));
        return std::nullopt;
    }
    return document;
}

// For the two numeric forms only; any form other than SecondsSince2001 is counted from 1970, so
// the caller must deal with Iso8601 first.
double dateToNumber(dates::Date value, DateForm form) {
    return form == DateForm::SecondsSince2001 ? dates::secondsSince2001(value) : dates::secondsSince1970(value);
}

} // namespace

ObjectReader::ObjectReader(const QJsonObject& object, QString path) : object_(object), path_(std::move(path)) {}

// Key "id" read under the path "rule" is reported as "rule.id"; at the top level the path is empty
// and the key stands alone.
QString ObjectReader::pathTo(QStringView key) const {
    return path_.isEmpty() ? key.toString() : path_ + u'.' + key.toString();
}

// Later problems are dropped, so the message names the first cause and not its consequences.
void ObjectReader::failAt(const QString& path, const QString& problem) {
    if (ok())
        error_ = QStringLiteral("\"%1\": %2").arg(path, problem);
}

void ObjectReader::fail(const QString& key, const QString& problem) {
    failAt(pathTo(key), problem);
}

// On failure this returns a null value, which Qt converts to false, 0, an empty string or an empty
// array. That lets the callers convert the result without testing it first.
QJsonValue ObjectReader::member(QStringView key, QJsonValue::Type type) {
    if (!ok())
        return {};
    const auto found = object_.constFind(key);
    if (found == object_.constEnd()) {
        failAt(pathTo(key), QStringLiteral("missing"));
        return {};
    }
    const QJsonValue value = found.value();
    // A null under a required key ends up here too, as a wrong type rather than as missing.
    if (value.type() != type) {
        failAt(pathTo(key), QStringLiteral("expected %1").arg(typeName(type)));
        return {};
    }
    return value;
}

// An absent key and an explicit null count the same. A value of the wrong type is not left out, so
// an optional member still fails on it.
bool ObjectReader::isLeftOut(QStringView key) const {
    const auto found = object_.constFind(key);
    return found == object_.constEnd() || found.value().isNull();
}

bool ObjectReader::boolean(QStringView key) {
    return member(key, QJsonValue::Bool).toBool();
}

std::optional<bool> ObjectReader::optionalBoolean(QStringView key) {
    if (isLeftOut(key))
        return std::nullopt;
    // After a failure this holds false rather than nothing, so a caller must go by ok().
    return boolean(key);
}

double ObjectReader::number(QStringView key) {
    return member(key, QJsonValue::Double).toDouble();
}

std::optional<double> ObjectReader::optionalNumber(QStringView key) {
    if (isLeftOut(key))
        return std::nullopt;
    const double value = number(key);
    // Without this check a failed read would look like a real 0.
    if (!ok())
        return std::nullopt;
    return value;
}

qint64 ObjectReader::integer(QStringView key) {
    const QJsonValue value = member(key, QJsonValue::Double);
    if (!ok())
        return 0;
    // toInteger answers its fallback for a number that is not whole or does not fit in 64 bits;
    // two different fallbacks tell that apart from a true 0 or 1. Whole numbers keep all 64 bits.
    const qint64 read = value.toInteger(0);
    // 2.5 answers 0 and then 1, so it is refused; a real 0 answers 0 both times, and a real 1
    // answers 1 at the first call.
    if (read == 0 && value.toInteger(1) == 1) {
        fail(key.toString(), QStringLiteral("expected a whole number within 64 bits"));
        return 0;
    }
    return read;
}

std::optional<qint64> ObjectReader::optionalInteger(QStringView key) {
    if (isLeftOut(key))
        return std::nullopt;
    const qint64 value = integer(key);
    if (!ok())
        return std::nullopt;
    return value;
}

QString ObjectReader::string(QStringView key) {
    return member(key, QJsonValue::String).toString();
}

std::optional<QString> ObjectReader::optionalString(QStringView key) {
    if (isLeftOut(key))
        return std::nullopt;
    return string(key);
}

dates::Date ObjectReader::date(QStringView key, DateForm form) {
    std::optional<dates::Date> value;
    if (form == DateForm::Iso8601) {
        const QString text = string(key);
        // Stops before parsing the empty text or 0 that a failed read leaves behind.
        if (!ok())
            return {};
        value = dates::fromIso8601(text);
        if (!value)
            fail(key.toString(), QStringLiteral("expected a date like 2025-03-01T08:15:30Z"));
    } else {
        const double seconds = number(key);
        if (!ok())
            return {};
        value = form == DateForm::SecondsSince2001 ? dates::fromSecondsSince2001(seconds)
                                                   : dates::fromSecondsSince1970(seconds);
        if (!value)
            fail(key.toString(), QStringLiteral("date out of range"));
    }
    // After a failure the date is only a placeholder, the clock's epoch.
    return value.value_or(dates::Date{});
}

std::optional<dates::Date> ObjectReader::optionalDate(QStringView key, DateForm form) {
    if (isLeftOut(key))
        return std::nullopt;
    const dates::Date value = date(key, form);
    if (!ok())
        return std::nullopt;
    return value;
}

// When the member is missing or is no array, the array here is empty and the loop does not run.
// The first bad element ends the loop.
std::vector<qint64> ObjectReader::integers(QStringView key) {
    const QJsonArray array = member(key, QJsonValue::Array).toArray();
    std::vector<qint64> values;
    for (qsizetype index = 0; index < array.size() && ok(); ++index) {
        const QJsonValue element = array.at(index);
        const qint64 read = element.toInteger(0);
        // Uses the same two-fallback test as integer(), but reports the element's index, as in
        // "daysOfWeek[2]".
        if (!element.isDouble() || (read == 0 && element.toInteger(1) == 1))
            failAt(QStringLiteral("%1[%2]").arg(pathTo(key)).arg(index),
                   QStringLiteral("expected a whole number within 64 bits"));
        else
            values.push_back(read);
    }
    // Drops the elements read before a failure, so no caller gets a partial list.
    return ok() ? values : std::vector<qint64>{};
}

QStringList ObjectReader::strings(QStringView key) {
    const QJsonArray array = member(key, QJsonValue::Array).toArray();
    QStringList values;
    for (qsizetype index = 0; index < array.size() && ok(); ++index) {
        if (!array.at(index).isString())
            failAt(QStringLiteral("%1[%2]").arg(pathTo(key)).arg(index), QStringLiteral("expected a string"));
        else
            values.append(array.at(index).toString());
    }
    return ok() ? values : QStringList{};
}

QUuid ObjectReader::uuid(QStringView key) {
    const QString text = string(key);
    if (!ok())
        return {};
    const QUuid value = QUuid::fromString(text);
    // fromString gives the null UUID both for text it cannot read and for the all-zero UUID, so
    // only the text itself tells them apart.
    const bool nullUuid = text == u"00000000-0000-0000-0000-000000000000";
    // 32 digits and 4 hyphens make 36 characters; the length test turns away the form in braces,
    // which Qt would accept at 38.
    if ((value.isNull() && !nullUuid) || text.size() != 36)
        fail(key.toString(), QStringLiteral("expected a UUID like E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    return value;
}

void ObjectWriter::fail(const QString& key, const QString& problem) {
    if (ok())
        error_ = QStringLiteral("\"%1\": %2").arg(key, problem);
}

// A nested failure is wrapped in the outer key, as in "outer": "inner": problem, and the nested
// object is then not inserted.
void ObjectWriter::adopt(const QString& key, const ObjectWriter& nested) {
    if (!nested.ok()) {
        fail(key, nested.error());
        return;
    }
    object_.insert(key, nested.object());
}

void ObjectWriter::boolean(const QString& key, bool value) {
    object_.insert(key, value);
}

void ObjectWriter::number(const QString& key, double value) {
    // JSON has no notation for infinity or NaN, so the key is left out and the writer is marked as
    // failed.
    if (!std::isfinite(value)) {
        fail(key, QStringLiteral("a number that is not finite cannot be written"));
        return;
    }
    object_.insert(key, value);
}

void ObjectWriter::integer(const QString& key, qint64 value) {
    // Stored as a 64-bit integer, not a double, which would lose digits above 2^53.
    object_.insert(key, QJsonValue(value));
}

void ObjectWriter::string(const QString& key, const QString& value) {
    object_.insert(key, value);
}

void ObjectWriter::date(const QString& key, dates::Date value, DateForm form) {
    if (form == DateForm::Iso8601)
        string(key, dates::toIso8601(value));
    else
        number(key, dateToNumber(value, form));
}

// An empty optional writes no key at all, rather than null; the reader's isLeftOut takes that as
// nothing. The other optional writers do the same.
void ObjectWriter::optionalBoolean(const QString& key, const std::optional<bool>& value) {
    if (value)
        boolean(key, *value);
}

void ObjectWriter::optionalString(const QString& key, const std::optional<QString>& value) {
    if (value)
        string(key, *value);
}

void ObjectWriter::optionalNumber(const QString& key, const std::optional<double>& value) {
    if (value)
        number(key, *value);
}

void ObjectWriter::optionalDate(const QString& key, const std::optional<dates::Date>& value, DateForm form) {
    if (value)
        date(key, *value, form);
}

void ObjectWriter::integers(const QString& key, const std::vector<qint64>& values) {
    QJsonArray array;
    for (const qint64 value : values)
        array.append(QJsonValue(value));
    // An empty list is still written, as [], because the reader's integers() requires the key.
    object_.insert(key, array);
}

void ObjectWriter::strings(const QString& key, const QStringList& values) {
    object_.insert(key, QJsonArray::fromStringList(values));
}

void ObjectWriter::uuid(const QString& key, const QUuid& value) {
    // Qt prints the digits in lower case, so they are raised here; leaving out the braces gives
    // the 36 characters that the reader demands.
    string(key, value.toString(QUuid::WithoutBraces).toUpper());
}

std::optional<QJsonObject> parseObject(const QByteArray& text, QString* error) {
    const auto document = parseDocument(text, error);
    if (!document)
        return std::nullopt;
    // Valid JSON can still have an array at the top, which is refused here with its own message.
    if (!document->isObject()) {
        detail::setError(error, QStringLiteral("expected a JSON object"));
        return std::nullopt;
    }
    return document->object();
}

std::optional<QJsonArray> parseArray(const QByteArray& text, QString* error) {
    const auto document = parseDocument(text, error);
    if (!document)
        return std::nullopt;
    if (!document->isArray()) {
        detail::setError(error, QStringLiteral("expected a JSON array"));
        return std::nullopt;
    }
    return document->array();
}

QByteArray compactText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compactText(const QJsonArray& array) {
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace contract::json
