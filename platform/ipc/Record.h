#pragma once

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QDateTime>
#include <QString>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Keyed records: every object that crosses the link is a CBOR map of named fields plus the name of
// its record type. Each record type declares how it is written and how it is read back; reading is
// strict about types (a value of another type fails the whole record) and lenient about absence (a
// missing key gives the field's default), so old and new peers can still talk while a tampered or
// corrupt record is never delivered.
//
// On the link a record travels as its encoded CBOR map inside an "encoded CBOR" item (tag 24), so
// it is written and read in one pass without building a tree of values. The same record can also
// be had as a QCborMap (tests, tools).
namespace platform::ipc {

// The key under which a record's type name travels, as the first entry of its map.
inline const QString kRecordTypeKey = QStringLiteral("$type");

// Writes the fields of one record, in the order they are set (each key once).
class RecordWriter {
public:
    RecordWriter();
    // A writer whose record starts with its type name.
    explicit RecordWriter(const QString& typeName);

    RecordWriter& setBool(const QString& key, bool value);
    RecordWriter& setInt(const QString& key, std::int64_t value);
    RecordWriter& setDouble(const QString& key, double value);
    RecordWriter& setString(const QString& key, const QString& value);
    // An absent optional writes nothing, so the reader sees the default.
    RecordWriter& setOptionalString(const QString& key, const std::optional<QString>& value);
    RecordWriter& setOptionalInt(const QString& key, const std::optional<std::int64_t>& value);
    RecordWriter& setOptionalDouble(const QString& key, const std::optional<double>& value);
    // Dates travel as seconds since the Unix epoch (CBOR tag 1), millisecond precision.
    RecordWriter& setDate(const QString& key, const QDateTime& value);
    RecordWriter& setOptionalDate(const QString& key, const std::optional<QDateTime>& value);
    RecordWriter& setBytes(const QString& key, const QByteArray& value);

    // The record written so far, as encoded CBOR or as a map; the writer is empty afterwards.
    QByteArray takeCbor();
    QCborMap take();

private:
    void key(const QString& key);
    // The record so far: the first `used_` bytes of a buffer that is kept larger, so that writing
    // a field seldom grows it. Begun with the first key; empty again once taken.
    QByteArray bytes_;
    qsizetype used_ = 0;
};

// Reads the fields of one record. Each getter returns the value under the key, the given default
// when the key is missing (or null), and marks the reader failed when the value has another type.
// Check ok() once at the end: a failed read means the record does not exist.
class RecordReader {
public:
    explicit RecordReader(const QCborMap& map);
    // Reads an encoded record; a malformed one leaves the reader failed.
    static RecordReader fromCbor(QByteArray cbor);

    bool getBool(const QString& key, bool fallback = false);
    std::int64_t getInt(const QString& key, std::int64_t fallback = 0);
    // Accepts integers as well: a whole number may be written either way.
    double getDouble(const QString& key, double fallback = 0.0);
    QString getString(const QString& key, const QString& fallback = {});
    std::optional<QString> getOptionalString(const QString& key);
    std::optional<std::int64_t> getOptionalInt(const QString& key);
    std::optional<double> getOptionalDouble(const QString& key);
    QDateTime getDate(const QString& key, const QDateTime& fallback = {});
    std::optional<QDateTime> getOptionalDate(const QString& key);
    QByteArray getBytes(const QString& key, const QByteArray& fallback = {});

    // Marks the record invalid for a reason of the record's own (a value out of range).
    void fail(const QString& reason);

    bool ok() const { return ok_; }
    // Why the read failed (the first failure), for the log.
    const QString& failure() const { return failure_; }
    bool contains(const QString& key) const;
    // The record's type name; empty when it has none.
    QString typeName() const;

    // Whether the record's type name is `name`, without making a text of it.
    bool hasTypeName(const QString& name) const;

    // One field as parsed: where its key and its value lie in the encoded bytes, and what the value
    // is. Numbers and flags are read while parsing; texts become strings only when a getter asks,
    // so reading a record allocates nothing per field beyond the values it hands out.
    struct Field {
        enum class Kind : std::uint8_t {
            Absent, // null or undefined: reads as missing
            Bool,
            Integer,
            Double,
            Text,
            Bytes,
            DateText,    // a date written as text (tag 0); the span is the text
            DateSeconds, // seconds since the Unix epoch (tag 1), finite
            Other,       // anything no record field holds: fails any getter
        };
        Kind kind = Kind::Other;
        bool flag = false;
        qsizetype keyOffset = 0;
        qsizetype keyLength = 0;
        qsizetype valueOffset = 0; // Text, Bytes, DateText
        qsizetype valueLength = 0;
        union {
            std::int64_t integer = 0;
            double number; // Double, DateSeconds
        };
    };

private:
    RecordReader() = default;
    void parse();
    // The field under `key`, or null when missing; marks the reader failed (and returns null) when
    // the value is present but `accepts` refuses it.
    const Field* lookup(const QString& key, const char* expected, bool (*accepts)(const Field&));
    const Field* find(const QString& key) const;
    QString text(const Field& field) const;
    // The date a DateText or DateSeconds field holds; invalid when it holds none a clock can.
    QDateTime date(const Field& field) const;

    QByteArray bytes_;
    // The fields in their written order. Readers mostly ask in that same order, so the search
    // starts where the last one ended.
    std::vector<Field> fields_;
    mutable std::size_t cursor_ = 0;
    bool ok_ = true;
    QString failure_;
};

// What a record type declares about itself. Specialise it for each record type:
//
//   template <> struct platform::ipc::RecordTraits<KXHistorySnapshot> {
//       static QString typeName() { return QStringLiteral("KXHistorySnapshot"); }
//       static void encode(const KXHistorySnapshot& value, RecordWriter& out);
//       static std::optional<KXHistorySnapshot> decode(RecordReader& in); // nullopt or !in.ok(): fails
//   };
//
// then register it once per process with registerRecordType<KXHistorySnapshot>() before a
// connection that names it is used.
template <typename T> struct RecordTraits;

// The registry entry of one record type, as the link uses it without knowing the C++ type.
struct RecordType {
    QString name;
    // Decodes one record whose type name has been checked. nullopt when the decode fails; the
    // std::any then holds a T.
    std::function<std::optional<std::any>(RecordReader&, QString* failure)> decode;
};

// Process-wide registry of record types by name. Thread-safe.
void registerRecordType(RecordType type);
std::shared_ptr<const RecordType> findRecordType(const QString& name);

// The link form of a record: its encoded map inside an "encoded CBOR" item.
QCborValue recordValue(QByteArray cbor);
QCborValue recordValue(const QCborMap& map);
// The encoded map inside a link-form record; nullopt for anything else.
std::optional<QByteArray> recordBytes(const QCborValue& value);

template <typename T> QByteArray encodeRecordCbor(const T& value) {
    RecordWriter writer(RecordTraits<T>::typeName());
    RecordTraits<T>::encode(value, writer);
    return writer.takeCbor();
}

// Encodes a record as a map: its fields plus its type name.
template <typename T> QCborMap encodeRecord(const T& value) {
    RecordWriter writer(RecordTraits<T>::typeName());
    RecordTraits<T>::encode(value, writer);
    return writer.take();
}

// Decodes a record of type T; nullopt when it is of another type or fails its decode rules.
template <typename T> std::optional<T> decodeRecord(RecordReader& reader, QString* failure = nullptr) {
    if (reader.ok() && !reader.hasTypeName(RecordTraits<T>::typeName())) {
        if (failure)
            *failure = QStringLiteral("not a %1").arg(RecordTraits<T>::typeName());
        return std::nullopt;
    }
    std::optional<T> value = reader.ok() ? RecordTraits<T>::decode(reader) : std::nullopt;
    if (!reader.ok() || !value) {
        if (failure)
            *failure = reader.ok() ? QStringLiteral("%1 refused its fields").arg(RecordTraits<T>::typeName())
                                   : reader.failure();
        return std::nullopt;
    }
    return value;
}

template <typename T> std::optional<T> decodeRecord(const QCborMap& map, QString* failure = nullptr) {
    RecordReader reader(map);
    return decodeRecord<T>(reader, failure);
}

template <typename T> void registerRecordType() {
    registerRecordType(
        RecordType{RecordTraits<T>::typeName(), [](RecordReader& reader, QString* failure) -> std::optional<std::any> {
                       std::optional<T> value = decodeRecord<T>(reader, failure);
                       if (!value)
                           return std::nullopt;
                       return std::any(std::move(*value));
                   }});
}

} // namespace platform::ipc
