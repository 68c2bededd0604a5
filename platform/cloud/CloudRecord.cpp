/*
 * Holds a record's fields in memory with a note of which keys were touched, and turns plain fields
 * into JSON text and back. The typed getters share one lookup that answers nothing for a missing
 * key or another kind, while the setters change a map and note the key together. Encoding and
 * decoding mirror each other kind by kind, so a change to the form of one has to be made in the
 * other. Encoding has no failure result; decoding gives up the whole object at the first field it
 * cannot read.
 */
#include "platform/cloud/CloudRecord.h"

#include <QJsonArray>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace platform::cloud {
namespace {

// A missing key and a value of another kind both give nothing, so a caller cannot tell them apart
// here. No conversion takes place.
template <typename T> std::optional<T> as(const QMap<QString, FieldValue>& fields, const QString& key) {
    const auto it = fields.constFind(key);
    if (it == fields.constEnd())
        return std::nullopt;
    if (const T* value = std::get_if<T>(&*it))
        return *value;
    return std::nullopt;
}

// The cast cuts towards zero, so a time of 1234.9 ms is stored as 1234 and does not compare equal
// to the original once read back.
qint64 toMillis(WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

} // namespace

std::optional<FieldValue> Record::value(const QString& key) const {
    const auto it = fields_.constFind(key);
    return it == fields_.constEnd() ? std::nullopt : std::optional<FieldValue>(*it);
}

std::optional<double> Record::doubleValue(const QString& key) const {
    if (auto d = as<double>(fields_, key))
        return d;
    // An integer beyond 2^53 may be rounded here. The reverse is not offered: a stored 5.0 gives
    // nothing from integerValue.
    if (auto i = as<std::int64_t>(fields_, key))
        return double(*i);
    return std::nullopt;
}

std::optional<std::int64_t> Record::integerValue(const QString& key) const {
    return as<std::int64_t>(fields_, key);
}
std::optional<bool> Record::boolValue(const QString& key) const {
    return as<bool>(fields_, key);
}
std::optional<QString> Record::stringValue(const QString& key) const {
    return as<QString>(fields_, key);
}
std::optional<WallTime> Record::dateValue(const QString& key) const {
    return as<WallTime>(fields_, key);
}
std::optional<QStringList> Record::stringListValue(const QString& key) const {
    return as<QStringList>(fields_, key);
}

void Record::setValue(const QString& key, FieldValue value) {
    fields_.insert(key, std::move(value));
    // The key counts as changed even when the new value equals the old one.
    changed_.insert(key);
}

void Record::removeValue(const QString& key) {
    fields_.remove(key);
    // The key is noted although its value is gone: that is what tells a removal from a field
    // nobody touched. It is noted even if the field was never there.
    changed_.insert(key);
}

std::optional<QByteArray> Record::encryptedValue(const QString& key) const {
    const auto it = encrypted_.constFind(key);
    return it == encrypted_.constEnd() ? std::nullopt : std::optional<QByteArray>(*it);
}

void Record::setEncryptedValue(const QString& key, QByteArray value) {
    encrypted_.insert(key, std::move(value));
    // A value set here can be read, so the key must leave the list of fields that did not open, or
    // it would be reported as unreadable while holding a value.
    unreadable_.removeAll(key);
    // Plain and encrypted fields live in separate maps but share this one set of keys.
    changed_.insert(key);
}

// The members are filled directly rather than through the setters, so the changed keys start out
// empty and only later edits count.
Record Record::fromServer(QString type, RecordID id, QString changeTag, QMap<QString, FieldValue> fields,
                          QMap<QString, QByteArray> encrypted, QStringList unreadable) {
    Record record(std::move(type), std::move(id));
    record.changeTag_ = std::move(changeTag);
    record.fields_ = std::move(fields);
    record.encrypted_ = std::move(encrypted);
    record.unreadable_ = std::move(unreadable);
    return record;
}

namespace {

// A JSON string as Qt's own writer makes it, so files read the same whichever wrote them: the
// quote, the backslash and control characters escaped, everything else as UTF-8, and a lone
// surrogate (which UTF-8 cannot carry) as a \u escape.
void appendJsonString(std::string& out, QStringView text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escapeUnit = [&out](char16_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHex[(unit >> shift) & 0xf];
    };
    out += '"';
    const char16_t* at = text.utf16();
    const char16_t* const end = at + text.size();
    while (at != end) {
        // A run of characters that need no escape goes in at once.
        const char16_t* run = at;
        // The run stops at 0x80 because below it each unit becomes exactly one byte, which lets
        // the output grow by the length of the run.
        while (run != end && *run >= 0x20 && *run < 0x80 && *run != u'"' && *run != u'\\')
            ++run;
        if (run != at) {
            const size_t start = out.size();
            out.resize(start + size_t(run - at));
            for (char* to = out.data() + start; at != run; ++at, ++to)
                *to = char(*at);
            // The run may have reached the end of the text, so the loop's test has to come before
            // the next unit is read.
            continue;
        }
        const char16_t unit = *at++;
        if (unit < 0x80) {
            switch (unit) {
            case u'"':
                out += "\\\"";
                break;
            case u'\\':
                out += "\\\\";
                break;
            case u'\b':
                out += "\\b";
                break;
            case u'\f':
                out += "\\f";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                if (unit < 0x20)
                    escapeUnit(unit);
                else
                    out += char(unit);
            }
        } else if (QChar::isHighSurrogate(unit) && at != end && QChar::isLowSurrogate(*at)) {
            // A pair becomes one code point in four bytes: D83D DE00 is U+1F600, written F0 9F 98
            // 80. The test for the end comes before the look at the second unit.
            const char32_t point = QChar::surrogateToUcs4(unit, *at++);
            out += char(0xf0 | (point >> 18));
            out += char(0x80 | ((point >> 12) & 0x3f));
            out += char(0x80 | ((point >> 6) & 0x3f));
            out += char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(unit)) {
            // Only this unit is consumed; whatever follows it is handled on its own in the next
            // round.
            escapeUnit(unit);
        } else if (unit < 0x800) {
            // Two bytes, with the upper bits in the first: U+00E9 gives C3 A9.
            out += char(0xc0 | (unit >> 6));
            out += char(0x80 | (unit & 0x3f));
        } else {
            // Three bytes for the rest of the 16-bit range: U+20AC gives E2 82 AC.
            out += char(0xe0 | (unit >> 12));
            out += char(0x80 | ((unit >> 6) & 0x3f));
            out += char(0x80 | (unit & 0x3f));
        }
    }
    out += '"';
}

void appendInteger(std::string& out, std::int64_t value) {
    // The longest 64-bit integer, the lowest negative one, takes 20 characters, so the conversion
    // cannot run out of room and its error code needs no look.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

void appendJsonDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // This does not read back: decodeFields takes a "double" entry only when its value is a
        // number.
        out += "null"; // what JSON has for it; a save refuses such a value before it comes here
        return;
    }
    // A whole number is written whole, as Qt's writer does; the reader takes either as a double.
    if (value >= -9.2e18 && value <= 9.2e18 && double(std::int64_t(value)) == value) {
        // The range is tested before the cast, because converting a double that does not fit the
        // integer is undefined; 9.2e18 lies just below 2^63. So 81.0 is written as 81, and -0.0 as
        // 0.
        appendInteger(out, std::int64_t(value));
        return;
    }
    // The fewest digits that still read back as the same double: 81.5 stays 81.5.
    const QByteArray shortest = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    out.append(shortest.constData(), size_t(shortest.size()));
}

} // namespace

QByteArray encodeFields(const QMap<QString, FieldValue>& fields) {
    // Written directly rather than through a JSON document: a status save makes this text each
    // time, and a document built and serialised cost more than the rest of the save's own work.
    std::string out;
    out.reserve(size_t(48 * (fields.size() + 1)));
    out += '{';
    // The map is walked in key order, so equal maps give equal text.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (it != fields.constBegin())
            out += ',';
        appendJsonString(out, it.key());
        out += ":{";
        std::visit(
            [&out](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, double>) {
                    out += "\"double\":";
                    appendJsonDouble(out, v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // As text: a JSON number loses integers past 2^53.
                    out += "\"int\":\"";
                    appendInteger(out, v);
                    out += '"';
                } else if constexpr (std::is_same_v<T, bool>) {
                    out += v ? "\"bool\":true" : "\"bool\":false";
                } else if constexpr (std::is_same_v<T, QString>) {
                    out += "\"string\":";
                    appendJsonString(out, v);
                } else if constexpr (std::is_same_v<T, WallTime>) {
                    // Milliseconds since the epoch, as text for the same reason as an integer;
                    // anything finer is lost.
                    out += "\"date\":\"";
                    appendInteger(out, toMillis(v));
                    out += '"';
                } else if constexpr (std::is_same_v<T, QStringList>) {
                    out += "\"strings\":[";
                    for (qsizetype i = 0; i < v.size(); ++i) {
                        if (i > 0)
                            out += ',';
                        appendJsonString(out, v[i]);
                    }
                    out += ']';
                } else {
                    // The one kind left is QByteArray, so a kind added to the variant needs a
                    // branch of its own above. Base64 has no character that JSON escapes, so it
                    // goes in as it is.
                    const QByteArray base64 = v.toBase64();
                    out += "\"bytes\":\"";
                    out.append(base64.constData(), size_t(base64.size()));
                    out += '"';
                }
            },
            *it);
        out += '}';
    }
    out += '}';
    return QByteArray(out.data(), qsizetype(out.size()));
}

// One unreadable field refuses the whole object and drops what was read so far, so a caller never
// gets part of a record. The error text names that field, and `error` may be null. An empty object
// gives an empty map, not nothing.
std::optional<QMap<QString, FieldValue>> decodeFields(const QJsonObject& object, QString* error) {
    QMap<QString, FieldValue> fields;
    auto fail = [&](const QString& key) -> std::optional<QMap<QString, FieldValue>> {
        if (error)
            *error = QStringLiteral("field \"%1\" has no readable value").arg(key);
        return std::nullopt;
    };
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A value that is not an object converts to an empty one, so the size test below refuses
        // it along with an entry that names no kind or several.
        const QJsonObject entry = it->toObject();
        if (entry.size() != 1)
            return fail(it.key());
        const QString kind = entry.constBegin().key();
        const QJsonValue v = entry.constBegin().value();
        bool ok = false;
        // Each branch checks the name of the kind and the JSON type together: {"int":5} is
        // refused, since an integer is expected as text.
        if (kind == QLatin1String("double") && v.isDouble()) {
            fields.insert(it.key(), v.toDouble());
        } else if (kind == QLatin1String("int") && v.isString()) {
            // The flag turns false for text that is no number and for one that does not fit 64
            // bits, such as 9223372036854775808.
            const qint64 n = v.toString().toLongLong(&ok);
            if (!ok)
                return fail(it.key());
            fields.insert(it.key(), std::int64_t(n));
        } else if (kind == QLatin1String("bool") && v.isBool()) {
            fields.insert(it.key(), v.toBool());
        } else if (kind == QLatin1String("string") && v.isString()) {
            fields.insert(it.key(), v.toString());
        } else if (kind == QLatin1String("date") && v.isString()) {
            const qint64 ms = v.toString().toLongLong(&ok);
            if (!ok)
                return fail(it.key());
            fields.insert(it.key(), WallTime(std::chrono::milliseconds(ms)));
        } else if (kind == QLatin1String("strings") && v.isArray()) {
            QStringList list;
            for (const QJsonValue& item : v.toArray()) {
                // One item that is not a string refuses the field; an empty array is a valid empty
                // list.
                if (!item.isString())
                    return fail(it.key());
                list.append(item.toString());
            }
            fields.insert(it.key(), list);
        } else if (kind == QLatin1String("bytes") && v.isString()) {
            // Strict decoding: by default Qt skips characters outside the alphabet, and damaged
            // text would come back as different bytes instead of failing.
            auto decoded =
                QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return fail(it.key());
            fields.insert(it.key(), *decoded);
        } else {
            // Reached by a kind not known here and by a known one whose value has the wrong JSON
            // type.
            return fail(it.key());
        }
    }
    return fields;
}

} // namespace platform::cloud
