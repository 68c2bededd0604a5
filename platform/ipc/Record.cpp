/*
 * Encodes flat records of named scalar fields as CBOR maps and reads them back. On the way out,
 * RecordWriter's setters append a key and then one value through Output into a single growing
 * buffer, and takeCbor() closes the map and hands the bytes over. On the way in, RecordReader
 * keeps the bytes and runs Parser over them once, noting the kind and place of each field, so that
 * texts and byte arrays are built only when a getter asks for them. Getters never throw for bad
 * input: they return the fallback or none, and the first failure is remembered in the reader. A
 * registry of record types behind a mutex, and helpers that wrap an encoded record inside a
 * QCborValue, complete it.
 */
#include "platform/ipc/Record.h"

#include <QAnyStringView>
#include <QHash>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace platform::ipc {
namespace {

// ---- writing CBOR ----

// Writes into a buffer that is kept larger than what it holds, so each item is a few stores into
// memory already there rather than a call that checks and grows the array. `used` is how much of
// the buffer the record fills.
class Output {
public:
    // Holds references to the writer's own buffer and fill count, so a temporary Output can be
    // made for each item and the next one continues where it stopped.
    Output(QByteArray& buffer, qsizetype& used) : buffer_(buffer), used_(used) {}

    // Where `most` more bytes may be written; finish with done().
    char* room(qsizetype most) {
        // Doubling keeps the number of reallocations small: with 1536 bytes, 1530 used and 20
        // asked for, the buffer grows to 3072. A single item larger than the doubled size gets
        // exactly what it needs.
        if (buffer_.size() - used_ < most)
            buffer_.resize(std::max(buffer_.size() * 2, used_ + most));
        // The pointer holds only until the next call of room(), which may move the buffer. Nothing
        // counts as written until used_ is advanced.
        return buffer_.data() + used_;
    }
    void done(const char* end) { used_ = end - buffer_.constData(); }

    // Nine bytes is the longest head: one initial byte and a 64-bit argument.
    void head(int major, std::uint64_t value) { done(putHead(room(9), major, value)); }
    void byte(char value) { *room(1) = value, ++used_; }
    void number(double value) { done(putDouble(room(9), value)); }
    // CBOR stores a negative number n as major type 1 with the argument -1 - n, so -500 is written
    // with 499. This form also takes the smallest 64-bit integer without overflow, where negating
    // it would not.
    void integer(std::int64_t value) {
        if (value >= 0)
            head(0, static_cast<std::uint64_t>(value));
        else
            head(1, static_cast<std::uint64_t>(-1 - value));
    }
    void bytes(const char* data, qsizetype length) {
        char* at = putHead(room(9 + length), 2, static_cast<std::uint64_t>(length));
        std::memcpy(at, data, static_cast<std::size_t>(length));
        done(at + length);
    }

    void text(const QString& text) {
        // Keys and most values are plain ASCII: copy them unit by unit in one pass and look at
        // what was copied once; only a text with other characters is encoded again as UTF-8.
        const qsizetype length = text.size();
        const auto* chars = reinterpret_cast<const char16_t*>(text.constData());
        // The head is written for the ASCII case, in which the UTF-8 length equals the number of
        // UTF-16 units. If that proves wrong, done() has not been called, so the attempt is simply
        // written over.
        char* at = putHead(room(9 + length), 3, static_cast<std::uint64_t>(length));
        char16_t seen = 0;
        for (qsizetype i = 0; i < length; ++i) {
            // Gathers the bits of all units, so one comparison after the loop tells whether any
            // was 0x80 or above, with no branch inside the loop.
            seen |= chars[i];
            at[i] = static_cast<char>(chars[i]);
        }
        if (seen < 0x80) {
            done(at + length);
            return;
        }
        const QByteArray utf8 = text.toUtf8();
        // Room is asked for again because the UTF-8 form can be longer than the first reservation,
        // and growing may move the buffer. The head is rewritten too, since the longer length may
        // need a wider one.
        at = putHead(room(9 + utf8.size()), 3, static_cast<std::uint64_t>(utf8.size()));
        std::memcpy(at, utf8.constData(), static_cast<std::size_t>(utf8.size()));
        done(at + utf8.size());
    }

private:
    // Writes the shortest head that holds the value and returns the place after it. The major type
    // goes in the top three bits; the low five hold the value itself below 24, or 24 to 27 for an
    // argument of 1, 2, 4 or 8 big-endian bytes. A text of 300 bytes gets 0x79 0x01 0x2c.
    static char* putHead(char* at, int major, std::uint64_t value) {
        const auto type = static_cast<char>(major << 5);
        if (value < 24) {
            *at = static_cast<char>(type | static_cast<char>(value));
            return at + 1;
        }
        if (value <= 0xff) {
            at[0] = static_cast<char>(type | 24);
            at[1] = static_cast<char>(value);
            return at + 2;
        }
        if (value <= 0xffff) {
            at[0] = static_cast<char>(type | 25);
            qToBigEndian(static_cast<quint16>(value), at + 1);
            return at + 3;
        }
        if (value <= 0xffffffffu) {
            at[0] = static_cast<char>(type | 26);
            qToBigEndian(static_cast<quint32>(value), at + 1);
            return at + 5;
        }
        at[0] = static_cast<char>(type | 27);
        qToBigEndian(static_cast<quint64>(value), at + 1);
        return at + 9;
    }
    // Doubles are written at full width even when a shorter form would do, so a whole number such
    // as 3.0 comes back as a Double and not as an Integer.
    static char* putDouble(char* at, double value) {
        at[0] = static_cast<char>(0xfb);
        qToBigEndian(value, at + 1);
        return at + 9;
    }

    QByteArray& buffer_;
    qsizetype& used_;
};

// Widens a 16-bit float: one sign bit, five of exponent, ten of mantissa. Exponent 0 means zero or
// a subnormal, without the implied leading 1024. For 0xc000 the exponent is 16 and the mantissa 0,
// so 1024 is scaled by 2 to the power -9, giving 2, and the sign makes it -2.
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

// The map is opened without a count because the writer does not know how many fields will follow;
// the break byte ends it.
constexpr char kIndefiniteMap = static_cast<char>(0xbf);
constexpr char kBreak = static_cast<char>(0xff);
// Bounds the recursion of Parser::skip(), so deeply nested input is refused before it can exhaust
// the stack.
constexpr int kMaxNesting = 32;

// ---- reading CBOR: a flat map of scalar fields ----

class Parser {
public:
    // Keeps a pointer into the array without owning it: the bytes must outlive the parser and stay
    // unchanged while it runs.
    explicit Parser(const QByteArray& bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.constData())), size_(bytes.size()) {}

    bool atEnd() const { return pos_ >= size_; }
    qsizetype position() const { return pos_; }

    // Reads an item head: major type, argument, and whether it is of indefinite length.
    bool head(int& major, std::uint64_t& argument, bool& indefinite) {
        if (pos_ >= size_)
            return false;
        // For the bytes 0x19 0x01 0x2c the major type is 0 and the low bits are 25, so two
        // argument bytes follow and give 300.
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
            // Integers and tags have no indefinite form. The break is let through here, so callers
            // must look at `indefinite` before they treat major type 7 as a value.
            return major >= 2 && major != 6; // 7 with 31 is the break
        }
        // 28 to 30 are reserved in CBOR and have no defined width.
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

    // False at the end of the input as well, so a loop that waits for the break must also stop
    // when reading fails.
    bool peekBreak() const { return pos_ < size_ && data_[pos_] == 0xff; }
    void skipBreak() { ++pos_; }

    // Claims `length` bytes and gives their offset. The comparison is made unsigned, before the
    // cast, so a huge length from the input can neither turn negative nor move pos_ past the end.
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
            // An indefinite string is a run of chunks, each of the same major type and of known
            // length. Input that ends without a break leaves the loop through head(), which fails
            // at the end.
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
            // A map's count is of pairs, so each entry takes two items. The check against the
            // bytes left, below, also keeps the multiplication from overflowing.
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
            // A tag counts as a level, so a long chain of tags meets the nesting limit too.
            return skip(depth + 1);
        default: // 7: simple values and floats; the head already consumed their bytes
            return !indefinite;
        }
    }

    // Reads one field value into `out`; values the records never hold come back as Other.
    bool value(RecordReader::Field& out) {
        using Kind = RecordReader::Field::Kind;
        // Kept so that a value can be read again from its head: by skip() when it is passed over
        // whole, and by the float cases to find their width.
        const qsizetype start = pos_;
        int major;
        std::uint64_t argument;
        bool indefinite;
        if (!head(major, argument, indefinite))
            return false;
        constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
        switch (major) {
        case 0:
        case 1:
            // CBOR integers reach 64 bits in either direction, beyond qint64. Those that do not
            // fit become Other, which a getter reports as a wrong type; the mask below only keeps
            // the arithmetic in range for them.
            out.kind = argument <= kLargest ? Kind::Integer : Kind::Other;
            out.integer = major == 0 ? static_cast<qint64>(argument) : -1 - static_cast<qint64>(argument & kLargest);
            return true;
        case 2:
        case 3:
            if (indefinite) {
                // Goes back to the head, since skip() reads a whole item. A string in chunks has
                // no single stretch of bytes that an offset and a length could describe, so it is
                // not offered as a text.
                pos_ = start;
                out.kind = Kind::Other;
                return skip(0);
            }
            if (!take(argument, out.valueOffset))
                return false;
            out.kind = major == 2 ? Kind::Bytes : Kind::Text;
            out.valueLength = static_cast<qsizetype>(argument);
            return true;
        case 6:
            // A date written as text (tag 0), as a map re-encoded by Qt has it.
            if (argument == 0 && pos_ < size_ && (data_[pos_] >> 5) == 3) {
                // The next item is known to be a text, so this call cannot meet another tag and
                // recurses once at most.
                if (!value(out))
                    return false;
                out.kind = out.kind == Kind::Text ? Kind::DateText : Kind::Other;
                return true;
            }
            // Only a number may follow the date tag; it is read without recursing further, anything
            // else is skipped as a whole.
            if (argument == 1 && pos_ < size_ &&
                ((data_[pos_] >> 5) <= 1 || (data_[pos_] >= 0xf9 && data_[pos_] <= 0xfb))) {
                if (!value(out))
                    return false;
                if (out.kind == Kind::Integer) {
                    out.number = static_cast<double>(out.integer);
                    out.kind = Kind::DateSeconds;
                } else {
                    // Infinity and NaN name no moment, so they are refused as dates here although
                    // they are accepted as plain numbers.
                    out.kind = out.kind == Kind::Double && std::isfinite(out.number) ? Kind::DateSeconds : Kind::Other;
                }
                return true;
            }
            out.kind = Kind::Other;
            // The tag's head is consumed already; what is left to pass over is the item it applies
            // to, one level down.
            return skip(1);
        case 7:
            if (indefinite)
                return false; // a break where a value belongs
            switch (argument) {
            case 20:
            case 21:
                out.kind = Kind::Bool;
                out.flag = argument == 21;
                return true;
            case 22:
            case 23:
                // Null and undefined both count as a field that is not there, so they give the
                // fallback without a failure.
                out.kind = Kind::Absent;
                return true;
            default:
                break;
            }
            // Floats are decoded from their own bytes, the width told by how much the head
            // consumed: 9, 5 or 3 bytes with the initial one. Other simple values, such as the
            // single byte 0xf0, end as Other.
            out.kind = Kind::Double;
            if (pos_ - start == 9 && (data_[start] & 0x1f) == 27)
                out.number = qFromBigEndian<double>(data_ + start + 1);
            else if (pos_ - start == 5 && (data_[start] & 0x1f) == 26)
                out.number = static_cast<double>(qFromBigEndian<float>(data_ + start + 1));
            else if (pos_ - start == 3 && (data_[start] & 0x1f) == 25)
                out.number = halfToDouble(qFromBigEndian<quint16>(data_ + start + 1));
            else
                out.kind = Kind::Other;
            return true;
        default: // nested arrays and maps: no record field holds one
            pos_ = start;
            out.kind = Kind::Other;
            return skip(0);
        }
    }

private:
    const unsigned char* data_;
    qsizetype size_;
    qsizetype pos_ = 0;
};

using Field = RecordReader::Field;
using Kind = Field::Kind;

bool isBool(const Field& f) {
    return f.kind == Kind::Bool;
}
bool isInteger(const Field& f) {
    return f.kind == Kind::Integer;
}
// Integers pass where a number is wanted, but isInteger() does not take a Double, so a field
// written with setDouble() cannot be read with getInt().
bool isNumber(const Field& f) {
    return f.kind == Kind::Integer || f.kind == Kind::Double;
}
bool isString(const Field& f) {
    return f.kind == Kind::Text;
}
bool isBytes(const Field& f) {
    return f.kind == Kind::Bytes;
}
bool isDate(const Field& f) {
    return f.kind == Kind::DateText || f.kind == Kind::DateSeconds;
}

// Whether the UTF-8 bytes equal `key`, without making a string of either.
bool textEquals(const char* utf8, qsizetype length, const QString& key) {
    // Every key of ours is plain ASCII: those compare unit by unit, and a different length settles it.
    if (length == key.size()) {
        const auto* chars = reinterpret_cast<const char16_t*>(key.constData());
        qsizetype i = 0;
        for (; i < length; ++i) {
            // Read as unsigned, since a plain char may be negative and would then pass the test
            // for ASCII and match no unit.
            const auto byte = static_cast<unsigned char>(utf8[i]);
            if (byte >= 0x80)
                break;
            if (chars[i] != byte)
                return false;
        }
        if (i == length)
            return true;
    } else if (length < key.size()) {
        return false; // UTF-8 never takes fewer bytes than UTF-16 takes units
    }
    // Reached when a byte outside ASCII turns up or the UTF-8 is longer than the key has units:
    // "é" is one unit but two bytes, and still has to match.
    return QAnyStringView::equal(QUtf8StringView(utf8, length), QStringView(key));
}

// The types are held as shared pointers to const, so a type that a caller has looked up stays
// valid after another is registered under its name. The mutex guards the hash itself.
struct Registry {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<const RecordType>> types;
};

// Built at first use, which C++ makes thread-safe, so types can be registered while other static
// objects are still being constructed.
Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

// ---- RecordWriter ----

RecordWriter::RecordWriter() = default;

// The type name has to be the first field, because typeName() and hasTypeName() look at no other.
RecordWriter::RecordWriter(const QString& typeName) : RecordWriter() {
    setString(kRecordTypeKey, typeName);
}

// Starts the map on the first key and then writes the key. Each call must be followed by exactly
// one value, or the keys and values after it change places. Keys are not checked for repeats: a
// key set twice is in the record twice.
void RecordWriter::key(const QString& key) {
    Output out(bytes_, used_);
    if (used_ == 0) {
        out.room(1536); // a state record fits without growing
        out.byte(kIndefiniteMap);
    }
    out.text(key);
}

RecordWriter& RecordWriter::setBool(const QString& key, bool value) {
    this->key(key);
    Output(bytes_, used_).byte(static_cast<char>(value ? 0xf5 : 0xf4));
    return *this;
}
RecordWriter& RecordWriter::setInt(const QString& key, std::int64_t value) {
    this->key(key);
    Output(bytes_, used_).integer(value);
    return *this;
}
RecordWriter& RecordWriter::setDouble(const QString& key, double value) {
    this->key(key);
    Output(bytes_, used_).number(value);
    return *this;
}
RecordWriter& RecordWriter::setString(const QString& key, const QString& value) {
    this->key(key);
    Output(bytes_, used_).text(value);
    return *this;
}
// An empty optional writes nothing, not even the key, so the reader sees the field as missing.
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
    Output out(bytes_, used_);
    if (!value.isValid()) {
        out.byte(static_cast<char>(0xf6)); // null: reads as missing
    } else {
        // Tag 1 marks a number of seconds since the epoch. Milliseconds go in the fraction: 1500
        // ms is written as 1.5, and the reader multiplies by 1000 and rounds to get 1500 back.
        out.head(6, 1);
        out.number(static_cast<double>(value.toMSecsSinceEpoch()) / 1000.0);
    }
    return *this;
}
RecordWriter& RecordWriter::setOptionalDate(const QString& key, const std::optional<QDateTime>& value) {
    return value ? setDate(key, *value) : *this;
}
RecordWriter& RecordWriter::setBytes(const QString& key, const QByteArray& value) {
    this->key(key);
    Output(bytes_, used_).bytes(value.constData(), value.size());
    return *this;
}

// Closes the map and leaves the writer empty, ready for another record. A record without fields
// still gives a valid empty map, the bytes 0xbf 0xff. The type name given to the constructor is
// not written again for the next record.
QByteArray RecordWriter::takeCbor() {
    Output out(bytes_, used_);
    if (used_ == 0)
        out.byte(kIndefiniteMap);
    out.byte(kBreak);
    QByteArray record = std::move(bytes_);
    // Cuts off the spare room beyond the fill count, which would otherwise follow the break and
    // make the reader reject the record.
    record.truncate(used_);
    bytes_ = QByteArray();
    used_ = 0;
    return record;
}

QCborMap RecordWriter::take() {
    return QCborValue::fromCbor(takeCbor()).toMap();
}

// ---- RecordReader ----

RecordReader::RecordReader(const QCborMap& map) : bytes_(QCborValue(map).toCbor()) {
    parse();
}

// Takes the bytes over and parses them at once. Input that is not a valid record still gives a
// reader, one with no fields and its failure set.
RecordReader RecordReader::fromCbor(QByteArray cbor) {
    RecordReader reader;
    reader.bytes_ = std::move(cbor);
    reader.parse();
    return reader;
}

// Fields hold offsets into bytes_ and not pointers, so they stay right when the reader is moved or
// copied. On any error no field is kept, so a damaged record is never read in part.
void RecordReader::parse() {
    Parser parser(bytes_);
    int major;
    std::uint64_t count;
    bool indefinite;
    if (!parser.head(major, count, indefinite) || major != 5) {
        fail(QStringLiteral("the record is not a map"));
        return;
    }
    // The count comes from the input and is limited before reserve() uses it: a head of nine bytes
    // can claim billions of entries, and the memory for them would be asked for at once.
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
        // Filled in place; the reference is good only until the next field is added. A half-read
        // field goes with the rest when the record fails.
        Field& field = fields_.emplace_back();
        if (!parser.head(keyMajor, keyLength, keyIndefinite) || keyMajor != 3 || keyIndefinite ||
            !parser.take(keyLength, field.keyOffset) || !parser.value(field)) {
            fields_.clear();
            fail(QStringLiteral("the record is malformed"));
            return;
        }
        field.keyLength = static_cast<qsizetype>(keyLength);
    }
    // Bytes after the map make the whole record malformed, even when the map itself could be read.
    if (!parser.atEnd()) {
        fields_.clear();
        fail(QStringLiteral("the record is malformed"));
    }
}

// Searches from just after the last match and then wraps round, so reading fields in the order
// they were written costs about one comparison each. With five fields and the cursor at 2, it
// looks at 2, 3, 4, then 0 and 1. The cursor moves although the method is const, so one reader
// must not be used from several threads at once. When a key is repeated, which field is found
// depends on the cursor.
const RecordReader::Field* RecordReader::find(const QString& key) const {
    const auto matches = [&](const Field& field) {
        return textEquals(bytes_.constData() + field.keyOffset, field.keyLength, key);
    };
    const std::size_t count = fields_.size();
    for (std::size_t index = std::min(cursor_, count); index < count; ++index) {
        if (matches(fields_[index])) {
            cursor_ = index + 1;
            return &fields_[index];
        }
    }
    for (std::size_t index = 0; index < std::min(cursor_, count); ++index) {
        if (matches(fields_[index])) {
            cursor_ = index + 1;
            return &fields_[index];
        }
    }
    return nullptr;
}

QString RecordReader::text(const Field& field) const {
    return QString::fromUtf8(bytes_.constData() + field.valueOffset, field.valueLength);
}

QDateTime RecordReader::date(const Field& field) const {
    if (field.kind == Field::Kind::DateText)
        return QDateTime::fromString(text(field), Qt::ISODateWithMs);
    // Out of QDateTime's range reads as invalid rather than wrapping.
    constexpr double limit = 1.0e14;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too. Below the limit the milliseconds stay under 1e17, which fits in qint64.
    if (!(std::fabs(field.number) < limit))
        return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(field.number * 1000.0)), Qt::UTC);
}

QString RecordReader::typeName() const {
    if (fields_.empty())
        return {};
    const Field& first = fields_.front();
    if (!textEquals(bytes_.constData() + first.keyOffset, first.keyLength, kRecordTypeKey) ||
        first.kind != Field::Kind::Text)
        return {};
    return text(first);
}

// Compares in place, without building a string as typeName() does, which suits testing a record
// against several names.
bool RecordReader::hasTypeName(const QString& name) const {
    if (fields_.empty())
        return false;
    const Field& first = fields_.front();
    return textEquals(bytes_.constData() + first.keyOffset, first.keyLength, kRecordTypeKey) &&
           first.kind == Field::Kind::Text &&
           textEquals(bytes_.constData() + first.valueOffset, first.valueLength, name);
}

// Shared by the typed getters. A missing or null field gives nullptr silently; a field of another
// kind gives nullptr and records a failure. The getter falls back in both cases, so only the
// failure state tells them apart.
const RecordReader::Field* RecordReader::lookup(const QString& key, const char* expected,
                                                bool (*accepts)(const Field&)) {
    const Field* field = find(key);
    if (!field || field->kind == Field::Kind::Absent)
        return nullptr;
    if (!accepts(*field)) {
        fail(QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(expected)));
        return nullptr;
    }
    return field;
}

// Moves the search cursor past the field like any lookup, so a getter for the same key right after
// it goes round the other fields first.
bool RecordReader::contains(const QString& key) const {
    const Field* field = find(key);
    return field && field->kind != Field::Kind::Absent;
}

void RecordReader::fail(const QString& reason) {
    // Only the first failure is kept, so the reason names what went wrong first and not what
    // followed from it.
    if (ok_) {
        ok_ = false;
        failure_ = reason;
    }
}

bool RecordReader::getBool(const QString& key, bool fallback) {
    const Field* field = lookup(key, "a flag", isBool);
    return field ? field->flag : fallback;
}

std::int64_t RecordReader::getInt(const QString& key, std::int64_t fallback) {
    const Field* field = lookup(key, "an integer", isInteger);
    return field ? field->integer : fallback;
}

double RecordReader::getDouble(const QString& key, double fallback) {
    const std::optional<double> value = getOptionalDouble(key);
    return value ? *value : fallback;
}

QString RecordReader::getString(const QString& key, const QString& fallback) {
    const Field* field = lookup(key, "a text", isString);
    return field ? text(*field) : fallback;
}

std::optional<QString> RecordReader::getOptionalString(const QString& key) {
    const Field* field = lookup(key, "a text", isString);
    return field ? std::optional<QString>(text(*field)) : std::nullopt;
}

std::optional<std::int64_t> RecordReader::getOptionalInt(const QString& key) {
    const Field* field = lookup(key, "an integer", isInteger);
    return field ? std::optional<std::int64_t>(field->integer) : std::nullopt;
}

std::optional<double> RecordReader::getOptionalDouble(const QString& key) {
    const Field* field = lookup(key, "a number", isNumber);
    if (!field)
        return std::nullopt;
    // Integers beyond 2 to the power 53 may lose their lowest digits here; getInt() keeps them
    // exact.
    return field->kind == Field::Kind::Integer ? static_cast<double>(field->integer) : field->number;
}

QDateTime RecordReader::getDate(const QString& key, const QDateTime& fallback) {
    const std::optional<QDateTime> value = getOptionalDate(key);
    return value ? *value : fallback;
}

std::optional<QDateTime> RecordReader::getOptionalDate(const QString& key) {
    const Field* field = lookup(key, "a date", isDate);
    if (!field)
        return std::nullopt;
    // The kind was right but the content may still be no date, so this second check is needed
    // before the value is handed out.
    const QDateTime value = date(*field);
    if (!value.isValid()) {
        // A text that is no date is of another type; a number of seconds no clock holds is out of range.
        fail(field->kind == Field::Kind::DateText ? QStringLiteral("\"%1\" is not a date").arg(key)
                                                  : QStringLiteral("\"%1\" is out of range").arg(key));
        return std::nullopt;
    }
    return value;
}

QByteArray RecordReader::getBytes(const QString& key, const QByteArray& fallback) {
    const Field* field = lookup(key, "bytes", isBytes);
    // Copies the bytes out, so the result does not depend on the reader's lifetime.
    return field ? QByteArray(bytes_.constData() + field->valueOffset, field->valueLength) : fallback;
}

// ---- registry and link form ----

void registerRecordType(RecordType type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied before `type` is moved from, because the order in which the arguments of insert() are
    // evaluated is not fixed. A type registered under a name already there replaces it.
    const QString name = type.name;
    r.types.insert(name, std::make_shared<const RecordType>(std::move(type)));
}

// Gives a null pointer for a name that is not registered. The caller shares ownership, so it can
// use the type after the lock is released.
std::shared_ptr<const RecordType> findRecordType(const QString& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.types.value(name);
}

// Carries a record inside another CBOR value as a byte string tagged as encoded CBOR, so the outer
// value can be built and read without taking the record apart. recordBytes() is the reverse.
QCborValue recordValue(QByteArray cbor) {
    return QCborValue(QCborKnownTags::EncodedCbor, QCborValue(std::move(cbor)));
}

QCborValue recordValue(const QCborMap& map) {
    return recordValue(QCborValue(map).toCbor());
}

// Gives none for anything but a byte string under that tag. The bytes are not parsed here;
// RecordReader::fromCbor() finds out whether they hold a record.
std::optional<QByteArray> recordBytes(const QCborValue& value) {
    if (!value.isTag() || value.tag() != QCborTag(QCborKnownTags::EncodedCbor))
        return std::nullopt;
    const QCborValue inner = value.taggedValue();
    if (!inner.isByteArray())
        return std::nullopt;
    return inner.toByteArray();
}

} // namespace platform::ipc
