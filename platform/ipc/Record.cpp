#include "platform/ipc/Record.h"

#include <QHash>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace platform::ipc {
namespace {

// ---- writing CBOR ----

void appendHead(QByteArray& out, int major, std::uint64_t value) {
    const auto type = static_cast<char>(major << 5);
    if (value < 24) {
        out.append(static_cast<char>(type | static_cast<char>(value)));
    } else if (value <= 0xff) {
        out.append(static_cast<char>(type | 24));
        out.append(static_cast<char>(value));
    } else if (value <= 0xffff) {
        char bytes[3] = {static_cast<char>(type | 25)};
        qToBigEndian(static_cast<quint16>(value), bytes + 1);
        out.append(bytes, 3);
    } else if (value <= 0xffffffffu) {
        char bytes[5] = {static_cast<char>(type | 26)};
        qToBigEndian(static_cast<quint32>(value), bytes + 1);
        out.append(bytes, 5);
    } else {
        char bytes[9] = {static_cast<char>(type | 27)};
        qToBigEndian(static_cast<quint64>(value), bytes + 1);
        out.append(bytes, 9);
    }
}

void appendText(QByteArray& out, const QString& text) {
    // Keys and most values are plain ASCII: copy them without an intermediate UTF-8 array.
    const qsizetype length = text.size();
    const QChar* chars = text.constData();
    bool ascii = true;
    for (qsizetype i = 0; i < length && ascii; ++i)
        ascii = chars[i].unicode() < 0x80;
    if (!ascii) {
        const QByteArray utf8 = text.toUtf8();
        appendHead(out, 3, static_cast<std::uint64_t>(utf8.size()));
        out.append(utf8);
        return;
    }
    appendHead(out, 3, static_cast<std::uint64_t>(length));
    const qsizetype start = out.size();
    out.resize(start + length);
    char* data = out.data() + start;
    for (qsizetype i = 0; i < length; ++i)
        data[i] = static_cast<char>(chars[i].unicode());
}

void appendDouble(QByteArray& out, double value) {
    char bytes[9] = {static_cast<char>(0xfb)};
    qToBigEndian(value, bytes + 1);
    out.append(bytes, 9);
}

void appendInt(QByteArray& out, std::int64_t value) {
    if (value >= 0)
        appendHead(out, 0, static_cast<std::uint64_t>(value));
    else
        appendHead(out, 1, static_cast<std::uint64_t>(-1 - value));
}

double halfToDouble(quint16 half) {
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    double value;
    if (exponent == 0)
        value = std::ldexp(mantissa, -24);
    else if (exponent != 31)
        value = std::ldexp(mantissa + 1024, exponent - 25);
    else
        value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return (half & 0x8000) ? -value : value;
}

constexpr char kIndefiniteMap = static_cast<char>(0xbf);
constexpr char kBreak = static_cast<char>(0xff);
constexpr int kMaxNesting = 32;

// ---- reading CBOR: a flat map of scalar fields ----

class Parser {
public:
    explicit Parser(const QByteArray& bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.constData())), size_(bytes.size()) {}

    bool atEnd() const { return pos_ >= size_; }
    qsizetype position() const { return pos_; }

    // Reads an item head: major type, argument, and whether it is of indefinite length.
    bool head(int& major, std::uint64_t& argument, bool& indefinite) {
        if (pos_ >= size_)
            return false;
        const unsigned char initial = data_[pos_++];
        major = initial >> 5;
        const int info = initial & 0x1f;
        indefinite = false;
        if (info < 24) {
            argument = static_cast<std::uint64_t>(info);
            return true;
        }
        if (info == 31) {
            indefinite = true;
            argument = 0;
            return major >= 2 && major != 6; // 7 with 31 is the break
        }
        if (info > 27)
            return false;
        const qsizetype width = qsizetype(1) << (info - 24);
        if (size_ - pos_ < width)
            return false;
        argument = 0;
        for (qsizetype i = 0; i < width; ++i)
            argument = (argument << 8) | data_[pos_ + i];
        pos_ += width;
        return true;
    }

    bool peekBreak() const { return pos_ < size_ && data_[pos_] == 0xff; }
    void skipBreak() { ++pos_; }

    bool take(std::uint64_t length, qsizetype& offset) {
        if (length > static_cast<std::uint64_t>(size_ - pos_))
            return false;
        offset = pos_;
        pos_ += static_cast<qsizetype>(length);
        return true;
    }

    // Skips one whole item of any kind.
    bool skip(int depth) {
        if (depth > kMaxNesting)
            return false;
        int major;
        std::uint64_t argument;
        bool indefinite;
        if (!head(major, argument, indefinite))
            return false;
        qsizetype offset;
        switch (major) {
        case 0:
        case 1:
            return true;
        case 2:
        case 3:
            if (!indefinite)
                return take(argument, offset);
            while (!peekBreak()) {
                int chunkMajor;
                std::uint64_t chunkLength;
                bool chunkIndefinite;
                if (!head(chunkMajor, chunkLength, chunkIndefinite) || chunkMajor != major || chunkIndefinite ||
                    !take(chunkLength, offset))
                    return false;
            }
            skipBreak();
            return true;
        case 4:
        case 5: {
            const std::uint64_t perEntry = major == 5 ? 2 : 1;
            if (indefinite) {
                while (!peekBreak())
                    if (atEnd() || !skip(depth + 1))
                        return false;
                skipBreak();
                return true;
            }
            if (argument > static_cast<std::uint64_t>(size_ - pos_))
                return false; // more entries than bytes left
            for (std::uint64_t i = 0; i < argument * perEntry; ++i)
                if (!skip(depth + 1))
                    return false;
            return true;
        }
        case 6:
            return skip(depth + 1);
        default: // 7: simple values and floats; the head already consumed their bytes
            return !indefinite;
        }
    }

    // Reads one field value; values the records never hold come back as an invalid QCborValue.
    bool value(QCborValue& out) {
        const qsizetype start = pos_;
        int major;
        std::uint64_t argument;
        bool indefinite;
        if (!head(major, argument, indefinite))
            return false;
        qsizetype offset;
        switch (major) {
        case 0:
            out = argument <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                      ? QCborValue(static_cast<qint64>(argument))
                      : QCborValue(QCborValue::Invalid);
            return true;
        case 1:
            out = argument <= static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                      ? QCborValue(-1 - static_cast<qint64>(argument))
                      : QCborValue(QCborValue::Invalid);
            return true;
        case 2:
        case 3:
            if (indefinite) {
                pos_ = start;
                out = QCborValue(QCborValue::Invalid);
                return skip(0);
            }
            if (!take(argument, offset))
                return false;
            out = major == 2 ? QCborValue(QByteArray(reinterpret_cast<const char*>(data_ + offset),
                                                     static_cast<qsizetype>(argument)))
                             : QCborValue(QString::fromUtf8(reinterpret_cast<const char*>(data_ + offset),
                                                            static_cast<qsizetype>(argument)));
            return true;
        case 6:
            // A date written as text (tag 0), as a map re-encoded by Qt has it.
            if (argument == 0 && pos_ < size_ && (data_[pos_] >> 5) == 3) {
                QCborValue text;
                if (!value(text))
                    return false;
                const QDateTime date = QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
                out = date.isValid() ? QCborValue(date) : QCborValue(QCborValue::Invalid);
                return true;
            }
            // Only a number may follow the date tag; it is read without recursing, anything else
            // is skipped as a whole.
            if (argument == 1 && pos_ < size_ &&
                ((data_[pos_] >> 5) <= 1 || (data_[pos_] >= 0xf9 && data_[pos_] <= 0xfb))) {
                QCborValue seconds;
                if (!value(seconds))
                    return false;
                out = QCborValue(QCborKnownTags::UnixTime_t, seconds);
                return true;
            }
            out = QCborValue(QCborValue::Invalid);
            return skip(1);
        case 7:
            if (indefinite)
                return false; // a break where a value belongs
            switch (argument) {
            case 20:
                out = QCborValue(false);
                return true;
            case 21:
                out = QCborValue(true);
                return true;
            case 22:
                out = QCborValue(QCborValue::Null);
                return true;
            case 23:
                out = QCborValue(QCborValue::Undefined);
                return true;
            default:
                break;
            }
            if (pos_ - start == 9 && (data_[start] & 0x1f) == 27) {
                out = QCborValue(qFromBigEndian<double>(data_ + start + 1));
                return true;
            }
            if (pos_ - start == 5 && (data_[start] & 0x1f) == 26) {
                out = QCborValue(static_cast<double>(qFromBigEndian<float>(data_ + start + 1)));
                return true;
            }
            if (pos_ - start == 3 && (data_[start] & 0x1f) == 25) {
                out = QCborValue(halfToDouble(qFromBigEndian<quint16>(data_ + start + 1)));
                return true;
            }
            out = QCborValue(QCborValue::Invalid);
            return true;
        default: // nested arrays and maps: no record field holds one
            pos_ = start;
            out = QCborValue(QCborValue::Invalid);
            return skip(0);
        }
    }

private:
    const unsigned char* data_;
    qsizetype size_;
    qsizetype pos_ = 0;
};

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

// Whether the UTF-8 bytes equal `key`.
bool keyEquals(const char* utf8, qsizetype length, const QString& key) {
    if (length == key.size()) {
        const QChar* chars = key.constData();
        qsizetype i = 0;
        for (; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(utf8[i]);
            if (byte >= 0x80)
                break;
            if (chars[i].unicode() != byte)
                return false;
        }
        if (i == length)
            return true;
    }
    // Not plain ASCII on both sides: compare properly.
    return QString::fromUtf8(utf8, length) == key;
}

struct Registry {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<const RecordType>> types;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

// ---- RecordWriter ----

RecordWriter::RecordWriter() {
    bytes_.reserve(1536); // a state record fits without growing
    bytes_.append(kIndefiniteMap);
}

RecordWriter::RecordWriter(const QString& typeName) : RecordWriter() {
    setString(kRecordTypeKey, typeName);
}

void RecordWriter::key(const QString& key) {
    appendText(bytes_, key);
}

RecordWriter& RecordWriter::setBool(const QString& key, bool value) {
    this->key(key);
    bytes_.append(static_cast<char>(value ? 0xf5 : 0xf4));
    return *this;
}
RecordWriter& RecordWriter::setInt(const QString& key, std::int64_t value) {
    this->key(key);
    appendInt(bytes_, value);
    return *this;
}
RecordWriter& RecordWriter::setDouble(const QString& key, double value) {
    this->key(key);
    appendDouble(bytes_, value);
    return *this;
}
RecordWriter& RecordWriter::setString(const QString& key, const QString& value) {
    this->key(key);
    appendText(bytes_, value);
    return *this;
}
RecordWriter& RecordWriter::setOptionalString(const QString& key, const std::optional<QString>& value) {
    return value ? setString(key, *value) : *this;
}
RecordWriter& RecordWriter::setOptionalInt(const QString& key, const std::optional<std::int64_t>& value) {
    return value ? setInt(key, *value) : *this;
}
RecordWriter& RecordWriter::setOptionalDouble(const QString& key, const std::optional<double>& value) {
    return value ? setDouble(key, *value) : *this;
}
RecordWriter& RecordWriter::setDate(const QString& key, const QDateTime& value) {
    this->key(key);
    if (!value.isValid()) {
        bytes_.append(static_cast<char>(0xf6)); // null: reads as missing
    } else {
        appendHead(bytes_, 6, 1);
        appendDouble(bytes_, static_cast<double>(value.toMSecsSinceEpoch()) / 1000.0);
    }
    return *this;
}
RecordWriter& RecordWriter::setOptionalDate(const QString& key, const std::optional<QDateTime>& value) {
    return value ? setDate(key, *value) : *this;
}
RecordWriter& RecordWriter::setBytes(const QString& key, const QByteArray& value) {
    this->key(key);
    appendHead(bytes_, 2, static_cast<std::uint64_t>(value.size()));
    bytes_.append(value);
    return *this;
}

QByteArray RecordWriter::takeCbor() {
    QByteArray out = std::move(bytes_);
    out.append(kBreak);
    bytes_ = QByteArray();
    bytes_.append(kIndefiniteMap);
    return out;
}

QCborMap RecordWriter::take() {
    return QCborValue::fromCbor(takeCbor()).toMap();
}

// ---- RecordReader ----

RecordReader::RecordReader(const QCborMap& map) : bytes_(QCborValue(map).toCbor()) {
    parse();
}

RecordReader RecordReader::fromCbor(QByteArray cbor) {
    RecordReader reader;
    reader.bytes_ = std::move(cbor);
    reader.parse();
    return reader;
}

void RecordReader::parse() {
    Parser parser(bytes_);
    int major;
    std::uint64_t count;
    bool indefinite;
    if (!parser.head(major, count, indefinite) || major != 5) {
        fail(QStringLiteral("the record is not a map"));
        return;
    }
    if (!indefinite && count > static_cast<std::uint64_t>(bytes_.size()))
        count = static_cast<std::uint64_t>(bytes_.size()); // cannot hold that many: fails below
    fields_.reserve(indefinite ? 48 : static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; indefinite || i < count; ++i) {
        if (indefinite && parser.peekBreak()) {
            parser.skipBreak();
            break;
        }
        int keyMajor;
        std::uint64_t keyLength;
        bool keyIndefinite;
        Field field;
        if (!parser.head(keyMajor, keyLength, keyIndefinite) || keyMajor != 3 || keyIndefinite ||
            !parser.take(keyLength, field.keyOffset) || !parser.value(field.value)) {
            fields_.clear();
            fail(QStringLiteral("the record is malformed"));
            return;
        }
        field.keyLength = static_cast<qsizetype>(keyLength);
        fields_.push_back(std::move(field));
    }
    if (!parser.atEnd()) {
        fields_.clear();
        fail(QStringLiteral("the record is malformed"));
    }
}

const QCborValue* RecordReader::find(const QString& key) const {
    const std::size_t count = fields_.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (cursor_ + step) % count;
        const Field& field = fields_[index];
        if (keyEquals(bytes_.constData() + field.keyOffset, field.keyLength, key)) {
            cursor_ = index + 1;
            return &field.value;
        }
    }
    return nullptr;
}

QString RecordReader::typeName() const {
    if (fields_.empty())
        return {};
    const Field& first = fields_.front();
    if (!keyEquals(bytes_.constData() + first.keyOffset, first.keyLength, kRecordTypeKey) || !first.value.isString())
        return {};
    return first.value.toString();
}

std::optional<QCborValue> RecordReader::lookup(const QString& key, const char* expected,
                                               bool (*accepts)(const QCborValue&)) {
    const QCborValue* value = find(key);
    if (!value || value->isUndefined() || value->isNull())
        return std::nullopt;
    if (!accepts(*value)) {
        fail(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)));
        return std::nullopt;
    }
    return *value;
}

bool RecordReader::contains(const QString& key) const {
    const QCborValue* value = find(key);
    return value && !value->isUndefined() && !value->isNull();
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

// ---- registry and link form ----

void registerRecordType(RecordType type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const QString name = type.name;
    r.types.insert(name, std::make_shared<const RecordType>(std::move(type)));
}

std::shared_ptr<const RecordType> findRecordType(const QString& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.types.value(name);
}

QCborValue recordValue(QByteArray cbor) {
    return QCborValue(QCborKnownTags::EncodedCbor, QCborValue(std::move(cbor)));
}

QCborValue recordValue(const QCborMap& map) {
    return recordValue(QCborValue(map).toCbor());
}

std::optional<QByteArray> recordBytes(const QCborValue& value) {
    if (!value.isTag() || value.tag() != QCborTag(QCborKnownTags::EncodedCbor))
        return std::nullopt;
    const QCborValue inner = value.taggedValue();
    if (!inner.isByteArray())
        return std::nullopt;
    return inner.toByteArray();
}

} // namespace platform::ipc
