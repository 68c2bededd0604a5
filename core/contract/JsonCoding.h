#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/NamedCases.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <type_traits>
#include <vector>

// Strict reading and writing of our JSON records, in one place for every record. A record reads
// its members by name in any order and ignores members it does not know; every member it asks for
// must be there with the right JSON type, integers must be whole numbers that fit, enumerations
// must be spelled exactly. Writing refuses numbers that are not finite rather than turning them
// into something else.
//
// A record type T takes part by offering
//     void writeJson(contract::json::ObjectWriter& out) const;
//     static T readJson(contract::json::ObjectReader& in);
// and then gets encode(), decode(), encodeArray() and decodeArray() below.
namespace contract::json {

enum class DateForm {
    SecondsSince1970, // a number, with fraction
    SecondsSince2001, // a number, with fraction
    Iso8601,          // text in UTC to the whole second
};

// Reads the members of one object. The first failure is kept and every later read answers a
// neutral value, so a record reads all its fields and then asks ok() once.
class ObjectReader {
public:
    explicit ObjectReader(const QJsonObject& object, QString path = {});

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    // Records a failure of the record's own rules (the first one wins).
    void fail(const QString& key, const QString& problem);

    bool boolean(QStringView key);
    std::optional<bool> optionalBoolean(QStringView key);
    double number(QStringView key);
    std::optional<double> optionalNumber(QStringView key);
    qint64 integer(QStringView key);
    std::optional<qint64> optionalInteger(QStringView key);
    QString string(QStringView key);
    std::optional<QString> optionalString(QStringView key);
    dates::Date date(QStringView key, DateForm form);
    std::optional<dates::Date> optionalDate(QStringView key, DateForm form);
    // Arrays of plain values; one element of another type fails the member.
    std::vector<qint64> integers(QStringView key);
    QStringList strings(QStringView key);
    // A UUID in its hyphenated text form, either case.
    QUuid uuid(QStringView key);

    // An enumeration carried by its name; `fromName` answers nothing for a name it does not know.
    template <class E, class FromName> E enumeration(QStringView key, FromName fromName) {
        const QString name = string(key);
        if (!ok())
            return E{};
        if (const std::optional<E> value = fromName(name))
            return *value;
        fail(key.toString(), QStringLiteral("unknown name \"%1\"").arg(name));
        return E{};
    }

    // A nested record, read with its own rules; its failures name the path to the member.
    template <class T> T record(QStringView key) {
        const QJsonObject object = member(key, QJsonValue::Object).toObject();
        if (!ok())
            return T{};
        ObjectReader nested(object, pathTo(key));
        T value = T::readJson(nested);
        if (!nested.ok())
            error_ = nested.error();
        return value;
    }

    // An array of nested records; one bad element fails the whole array.
    // Refuses a record whose fields read well but break its own rules: `problem()` says which, or
    // is empty when it keeps them.
    template <class T> void checkRules(const T& value) {
        if (!ok())
            return;
        if (const QString problem = value.problem(); !problem.isEmpty())
            fail(QStringLiteral("rule"), problem);
    }

    template <class T> std::vector<T> records(QStringView key) {
        const QJsonArray array = member(key, QJsonValue::Array).toArray();
        std::vector<T> values;
        if (!ok())
            return values;
        values.reserve(static_cast<std::size_t>(array.size()));
        for (qsizetype index = 0; index < array.size() && ok(); ++index)
            values.push_back(readElement<T>(array.at(index), QStringLiteral("%1[%2]").arg(pathTo(key)).arg(index)));
        return values;
    }

    template <class T> T readElement(const QJsonValue& element, const QString& path) {
        if (!element.isObject()) {
            failAt(path, QStringLiteral("expected an object"));
            return T{};
        }
        ObjectReader nested(element.toObject(), path);
        T value = T::readJson(nested);
        if (!nested.ok())
            error_ = nested.error();
        return value;
    }

private:
    // The member of `key` when it is present, not null and of `type`; otherwise records why not.
    QJsonValue member(QStringView key, QJsonValue::Type type);
    // True when the member is absent or null (an optional member left out).
    bool isLeftOut(QStringView key) const;
    QString pathTo(QStringView key) const;
    void failAt(const QString& path, const QString& problem);

    QJsonObject object_;
    QString path_;
    QString error_;
};

// Builds one object. A number that is not finite fails the whole encoding.
class ObjectWriter {
public:
    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    void boolean(const QString& key, bool value);
    void number(const QString& key, double value);
    void integer(const QString& key, qint64 value);
    void string(const QString& key, const QString& value);
    void date(const QString& key, dates::Date value, DateForm form);
    // Optional members are left out, not written as null, when they hold nothing.
    void optionalBoolean(const QString& key, const std::optional<bool>& value);
    void optionalString(const QString& key, const std::optional<QString>& value);
    void optionalNumber(const QString& key, const std::optional<double>& value);
    void optionalDate(const QString& key, const std::optional<dates::Date>& value, DateForm form);
    void integers(const QString& key, const std::vector<qint64>& values);
    void strings(const QString& key, const QStringList& values);
    // The hyphenated upper-case text form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
    void uuid(const QString& key, const QUuid& value);

    template <class T> void record(const QString& key, const T& value) {
        ObjectWriter nested;
        value.writeJson(nested);
        adopt(key, nested);
    }

    template <class T> void records(const QString& key, const std::vector<T>& values) {
        QJsonArray array;
        for (const T& value : values) {
            ObjectWriter nested;
            value.writeJson(nested);
            if (!nested.ok()) {
                fail(key, nested.error());
                return;
            }
            array.append(nested.object());
        }
        object_.insert(key, array);
    }

    const QJsonObject& object() const { return object_; }

private:
    void fail(const QString& key, const QString& problem);
    void adopt(const QString& key, const ObjectWriter& nested);

    QJsonObject object_;
    QString error_;
};

// One field by its C++ type, for records whose coding is written from a table of their fields: a
// flag, a number, a whole number, a text, an optional flag, number or text (left out when it holds
// nothing), an enumeration by its name (its cases from `casesOf(E)` and its names from
// `rawValue(E)`, found by argument lookup) or a nested record.
inline void writeField(ObjectWriter& out, const QString& key, bool value) {
    out.boolean(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, double value) {
    out.number(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, qint64 value) {
    out.integer(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, const QString& value) {
    out.string(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, const std::optional<bool>& value) {
    out.optionalBoolean(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, const std::optional<double>& value) {
    out.optionalNumber(key, value);
}
inline void writeField(ObjectWriter& out, const QString& key, const std::optional<QString>& value) {
    out.optionalString(key, value);
}
template <class E>
requires std::is_enum_v<E>
void writeField(ObjectWriter& out, const QString& key, E value) {
    out.string(key, rawValue(value));
}
template <class T>
requires requires(const T& value, ObjectWriter& writer) {
    value.writeJson(writer);
}
void writeField(ObjectWriter& out, const QString& key, const T& value) {
    out.record(key, value);
}

inline void readField(ObjectReader& in, QStringView key, bool& field) {
    field = in.boolean(key);
}
inline void readField(ObjectReader& in, QStringView key, double& field) {
    field = in.number(key);
}
inline void readField(ObjectReader& in, QStringView key, qint64& field) {
    field = in.integer(key);
}
inline void readField(ObjectReader& in, QStringView key, QString& field) {
    field = in.string(key);
}
inline void readField(ObjectReader& in, QStringView key, std::optional<bool>& field) {
    field = in.optionalBoolean(key);
}
template <class E>
requires std::is_enum_v<E>
void readField(ObjectReader& in, QStringView key, E& field) {
    field = in.enumeration<E>(key, [](QStringView name) { return caseNamed(casesOf(E{}), name); });
}
template <class T>
requires requires(ObjectReader& reader) {
    T::readJson(reader);
}
void readField(ObjectReader& in, QStringView key, T& field) {
    field = in.record<T>(key);
}

// Parses UTF-8 JSON text whose top level must be an object or an array, with a readable error.
std::optional<QJsonObject> parseObject(const QByteArray& text, QString* error);
std::optional<QJsonArray> parseArray(const QByteArray& text, QString* error);
// Compact UTF-8 text, the form every record is written in.
QByteArray compactText(const QJsonObject& object);
QByteArray compactText(const QJsonArray& array);

namespace detail {
inline void setError(QString* error, const QString& message) {
    if (error)
        *error = message;
}
} // namespace detail

template <class T> std::optional<QJsonObject> encodeObject(const T& value, QString* error = nullptr) {
    ObjectWriter writer;
    value.writeJson(writer);
    if (!writer.ok()) {
        detail::setError(error, writer.error());
        return std::nullopt;
    }
    return writer.object();
}

template <class T> std::optional<T> decodeObject(const QJsonObject& object, QString* error = nullptr) {
    ObjectReader reader(object);
    T value = T::readJson(reader);
    if (!reader.ok()) {
        detail::setError(error, reader.error());
        return std::nullopt;
    }
    return value;
}

// One record as compact JSON text; nothing when a value cannot be written.
template <class T> std::optional<QByteArray> encode(const T& value, QString* error = nullptr) {
    const auto object = encodeObject(value, error);
    if (!object)
        return std::nullopt;
    return compactText(*object);
}

// One record from JSON text; nothing (with the reason in `error`) when any rule is broken.
template <class T> std::optional<T> decode(const QByteArray& text, QString* error = nullptr) {
    const auto object = parseObject(text, error);
    if (!object)
        return std::nullopt;
    return decodeObject<T>(*object, error);
}

// A JSON array of records, as the stored plan list; one bad record fails the whole list.
template <class T> std::optional<QByteArray> encodeArray(const std::vector<T>& values, QString* error = nullptr) {
    QJsonArray array;
    for (const T& value : values) {
        const auto object = encodeObject(value, error);
        if (!object)
            return std::nullopt;
        array.append(*object);
    }
    return compactText(array);
}

template <class T> std::optional<std::vector<T>> decodeArray(const QByteArray& text, QString* error = nullptr) {
    const auto array = parseArray(text, error);
    if (!array)
        return std::nullopt;
    ObjectReader reader{QJsonObject{}};
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(array->size()));
    for (qsizetype index = 0; index < array->size() && reader.ok(); ++index)
        values.push_back(reader.readElement<T>(array->at(index), QStringLiteral("[%1]").arg(index)));
    if (!reader.ok()) {
        detail::setError(error, reader.error());
        return std::nullopt;
    }
    return values;
}

// A JSON array of records read element by element, for stored lists that must not be lost whole
// to one bad element: every element that cannot be read, or whose `problem()` (for a record that
// has one) names a broken rule, is left out and reported to `dropped` with its position and the
// reason; the others are kept in order. Nothing when the text is not a JSON
// array at all.
template <class T, class Dropped>
std::optional<std::vector<T>> decodeArrayKeepingGood(const QByteArray& text, Dropped dropped,
                                                     QString* error = nullptr) {
    const auto array = parseArray(text, error);
    if (!array)
        return std::nullopt;
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(array->size()));
    for (qsizetype index = 0; index < array->size(); ++index) {
        ObjectReader reader{QJsonObject{}};
        T value = reader.readElement<T>(array->at(index), QStringLiteral("[%1]").arg(index));
        if constexpr (requires { value.problem(); })
            reader.checkRules(value);
        if (reader.ok())
            values.push_back(std::move(value));
        else
            dropped(index, reader.error());
    }
    return values;
}

} // namespace contract::json
