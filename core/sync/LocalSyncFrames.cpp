#include "core/sync/LocalSyncFrames.h"

#include <QCborValue>
#include <QJsonArray>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace devicesync::frames {

QByteArray encode(const QByteArray& body) {
    QByteArray frame(4 + body.size(), Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    std::memcpy(frame.data() + 4, body.constData(), size_t(body.size()));
    return frame;
}

namespace {

constexpr qsizetype kFirstRoom = 512;

} // namespace

ObjectWriter::ObjectWriter(qsizetype header) : out_(kFirstRoom, Qt::Uninitialized), at_(header) {}

ObjectWriter::ObjectWriter() : ObjectWriter(0) {
    put('{');
}

void ObjectWriter::text(QLatin1StringView key, QStringView value) {
    this->key(key);
    string(value);
}

void ObjectWriter::number(QLatin1StringView key, double value) {
    this->key(key);
    // QJsonValue holds a whole double of at most 53 bits (so -0 too) as an integer, and Qt's writer
    // writes it as one; a larger one would claim digits the double never had.
    constexpr double kLargestWhole = 9007199254740992.0; // 2^53
    if (std::abs(value) <= kLargestWhole && std::trunc(value) == value)
        integer(qint64(value));
    else
        real(value);
}

void ObjectWriter::flag(QLatin1StringView key, bool value) {
    this->key(key);
    value ? put("true", 4) : put("false", 5);
}

FrameWriter::FrameWriter(Bare) : ObjectWriter(4) {}

FrameWriter::FrameWriter() : FrameWriter(Bare{}) {
    put('{');
}

std::optional<QByteArray> FrameWriter::finish() && {
    put('}');
    return std::move(*this).frame();
}

std::optional<QByteArray> FrameWriter::frame() && {
    const qsizetype body = at_ - 4;
    if (body > qsizetype(kMaximumBody))
        return std::nullopt;
    qToBigEndian(quint32(body), out_.data());
    out_.truncate(at_);
    return std::move(out_);
}

QByteArray ObjectWriter::finish() && {
    put('}');
    out_.truncate(at_);
    return std::move(out_);
}

void ObjectWriter::key(QLatin1StringView key) {
    Q_ASSERT_X(first_ || lastKey_ < key, "ObjectWriter", "keys out of Qt's order");
    char* p = room(key.size() + 4);
    if (!first_)
        *p++ = ',';
    first_ = false;
    lastKey_ = key;
    *p++ = '"';
    std::memcpy(p, key.data(), size_t(key.size()));
    p += key.size();
    *p++ = '"';
    *p++ = ':';
    at_ = p - out_.constData();
}

char* ObjectWriter::room(qsizetype bytes) {
    if (out_.size() - at_ < bytes)
        out_.resize(std::max(out_.size() * 2, at_ + bytes));
    return out_.data() + at_;
}

void ObjectWriter::put(const char* bytes, qsizetype size) {
    std::memcpy(room(size), bytes, size_t(size));
    at_ += size;
}

void ObjectWriter::integer(qint64 n) {
    char* at = room(20);
    at_ = std::to_chars(at, at + 20, n).ptr - out_.constData();
}

// The shortest text that reads back as the same double, and null for one that is not finite.
void ObjectWriter::real(double d) {
    if (!qIsFinite(d)) {
        put("null", 4);
        return;
    }
    if (!fraction(d)) {
        const QByteArray text = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        put(text.constData(), text.size());
    }
}

// A number whose shortest digits put the point among them ("96.5", "1800000000.125"): written
// as those digits with the point, which is what Qt's shortest form is for every such number,
// without the locale machinery and the byte array Qt's formatting goes through. False, with
// nothing written, for any other.
bool ObjectWriter::fraction(double d) {
    // std::to_chars's shortest text takes the fixed form whenever it is no longer than the
    // scientific one, as it always is when the point falls among the shortest digits: then it is
    // those digits with the point, and it is written where it goes.
    constexpr qsizetype kLongest = 32;
    char* const start = room(kLongest);
    const auto [last, error] = std::to_chars(start, start + kLongest, d);
    if (error != std::errc())
        return false;
    const char* const end = last;
    const char* const whole = start + (*start == '-' ? 1 : 0);
    const char* const point = std::find(whole, end, '.');
    // No point among the digits: a whole number, one below 1 ("0.5"), or one with an exponent.
    if (point == end || (point - whole == 1 && *whole == '0') || std::find(point, end, 'e') != end)
        return false;
    at_ = end - out_.constData();
    return true;
}

// Quoted and escaped as Qt does: the two-character escapes for '"', '\\' and five controls, \u00XX
// for the other controls, UTF-8 for everything else but a surrogate without its pair, which
// has no UTF-8 and is written as \uXXXX.
void ObjectWriter::string(QStringView text) {
    // "uXXXX" after the backslash.
    const auto hexEscape = [](char* p, char16_t unit) {
        static constexpr char kDigits[] = "0123456789abcdef";
        *p++ = 'u';
        for (int shift = 12; shift >= 0; shift -= 4)
            *p++ = kDigits[(unit >> shift) & 0xf];
        return p;
    };
    // The worst case, every unit a six-byte escape.
    char* p = room(2 + 6 * text.size());
    *p++ = '"';
    const char16_t* at = text.utf16();
    const char16_t* const end = at + text.size();
    while (at != end) {
        const char16_t unit = *at++;
        if (unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\') {
            *p++ = char(unit);
        } else if (unit < 0x80) {
            *p++ = '\\';
            switch (unit) {
            case u'"':
            case u'\\':
                *p++ = char(unit);
                break;
            case u'\b':
                *p++ = 'b';
                break;
            case u'\f':
                *p++ = 'f';
                break;
            case u'\n':
                *p++ = 'n';
                break;
            case u'\r':
                *p++ = 'r';
                break;
            case u'\t':
                *p++ = 't';
                break;
            default:
                p = hexEscape(p, unit);
            }
        } else if (unit < 0x800) {
            *p++ = char(0xc0 | (unit >> 6));
            *p++ = char(0x80 | (unit & 0x3f));
        } else if (QChar::isHighSurrogate(unit) && at != end && QChar::isLowSurrogate(*at)) {
            const char32_t point = QChar::surrogateToUcs4(unit, *at++);
            *p++ = char(0xf0 | (point >> 18));
            *p++ = char(0x80 | ((point >> 12) & 0x3f));
            *p++ = char(0x80 | ((point >> 6) & 0x3f));
            *p++ = char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(unit)) {
            *p++ = '\\';
            p = hexEscape(p, unit);
        } else {
            *p++ = char(0xe0 | (unit >> 12));
            *p++ = char(0x80 | ((unit >> 6) & 0x3f));
            *p++ = char(0x80 | (unit & 0x3f));
        }
    }
    *p++ = '"';
    at_ = p - out_.constData();
}

namespace {

// The compact JSON text of an object, byte for byte as QJsonDocument::toJson(Compact) writes it,
// straight into the frame after room for its length. Qt's writer makes a byte array for every key,
// value and escape and grows its result piece by piece: for a device's state that came to several
// times the cost of the TLS record the frame goes out in.
class JsonText : public FrameWriter {
public:
    JsonText() : FrameWriter(Bare{}) {}
    using FrameWriter::frame;

    void object(const QJsonObject& object, const Member* extra) {
        put('{');
        bool first = true;
        const auto member = [&](QStringView key, const auto& value) {
            if (!first)
                put(',');
            first = false;
            string(key);
            put(':');
            this->value(value);
        };
        // The extra member goes where an insertion would put it: keys are kept in the order of
        // their UTF-16 units, and one of the same name gives way to it.
        bool extraDone = extra == nullptr;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QString key = it.key();
            if (!extraDone) {
                const int order = QStringView(key).compare(extra->key);
                if (order >= 0) {
                    member(extra->key, QJsonValue(extra->value));
                    extraDone = true;
                    if (order == 0)
                        continue;
                }
            }
            member(key, it.value());
        }
        if (!extraDone)
            member(extra->key, QJsonValue(extra->value));
        put('}');
    }

    // An object's text with `last` written in before its closing brace.
    void withLast(QByteArrayView objectText, const Member& last) {
        put(objectText.data(), objectText.size() - 1);
        if (objectText.size() > 2)
            put(',');
        string(last.key);
        put(':');
        string(last.value);
        put('}');
    }

private:
    void array(const QJsonArray& array) {
        put('[');
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                put(',');
            value(array.at(i));
        }
        put(']');
    }

    template <class Value> void value(const Value& value) {
        switch (value.type()) {
        case QJsonValue::Bool:
            value.toBool() ? put("true", 4) : put("false", 5);
            return;
        case QJsonValue::Double: {
            const QCborValue number = QCborValue::fromJsonValue(QJsonValue(value));
            number.isInteger() ? integer(number.toInteger()) : real(number.toDouble());
            return;
        }
        case QJsonValue::String:
            string(value.toString());
            return;
        case QJsonValue::Array:
            array(value.toArray());
            return;
        case QJsonValue::Object:
            object(value.toObject(), nullptr);
            return;
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            put("null", 4);
            return;
        }
    }
};

} // namespace

std::optional<QByteArray> encode(const QJsonObject& object) {
    JsonText text;
    text.object(object, nullptr);
    return std::move(text).frame();
}

std::optional<QByteArray> encode(const QJsonObject& object, const Member& extra) {
    JsonText text;
    text.object(object, &extra);
    return std::move(text).frame();
}

std::optional<QByteArray> encode(QByteArrayView objectText, const Member& last) {
    if (objectText.size() < 2 || objectText.front() != '{' || objectText.back() != '}')
        return std::nullopt;
    JsonText text;
    text.withLast(objectText, last);
    return std::move(text).frame();
}

namespace {

std::optional<quint32> lengthAt(const char* header) {
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length < 1 || length > kMaximumBody)
        return std::nullopt;
    return length;
}

} // namespace

namespace {

// The cursor of readPlainMembers: each step false when the body is not what it takes.
class PlainReader {
public:
    explicit PlainReader(QByteArrayView body) : at_(body.data()), end_(body.data() + body.size()) {}

    std::optional<PlainMembers> object() {
        PlainMembers members;
        // Room for every member a request or a state may carry.
        members.reserve(24);
        space();
        if (!take('{'))
            return std::nullopt;
        space();
        if (!take('}')) {
            do {
                space();
                PlainMember member;
                if (!text(member.key, member.keyIsAscii) || (space(), !take(':')) || (space(), !value(member)))
                    return std::nullopt;
                // A key said twice is left to Qt's parser, whose choice between them is its own.
                if (std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.key == member.key; }))
                    return std::nullopt;
                members.push_back(std::move(member));
                space();
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        space();
        if (at_ != end_)
            return std::nullopt;
        return members;
    }

private:
    void space() {
        const char* p = at_;
        while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        at_ = p;
    }

    bool take(char c) {
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    bool word(QByteArrayView w) {
        if (end_ - at_ < w.size() || std::memcmp(at_, w.data(), size_t(w.size())) != 0)
            return false;
        at_ += w.size();
        return true;
    }

    bool digits() {
        const char* const start = at_;
        const char* p = at_;
        while (p != end_ && *p >= '0' && *p <= '9')
            ++p;
        at_ = p;
        return at_ != start;
    }

    // A text's UTF-8 between its quotes, and whether all of it is ASCII.
    bool text(QByteArrayView& out, bool& ascii) {
        if (!take('"'))
            return false;
        const char* const start = at_;
        // The cursor in a local: a store through `at_` could alias the text's own bytes, which
        // would have each one read again.
        const char* p = at_;
        ascii = true;
        for (;;) {
            if (end_ - p >= 8) {
                const quint64 notPlain = notPlainOfEight(p);
                if (notPlain == 0) {
                    p += 8;
                    continue;
                }
                // To the first byte that is not plain.
                p += std::countr_zero(notPlain) / 8;
            } else if (p == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"')
                break;
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                ++p;
                continue;
            }
            if (c < 0x80)
                return false;
            const qsizetype length = utf8Character(p, end_);
            if (length == 0)
                return false;
            ascii = false;
            p += length;
        }
        out = QByteArrayView(start, p - start);
        at_ = p + 1;
        return true;
    }

    // The eight bytes at `p` tested at once for what is not plain printable ASCII ('"', '\\',
    // controls, DEL and every byte from 0x80): a text's bytes are nearly all plain, and one at a time
    // they cost most of the reading. Zero when all are plain; otherwise the lowest high bit set is
    // that of the first byte that is not, in the order of the text (each test can mark a byte above
    // a match by its borrow, never one below it).
    static quint64 notPlainOfEight(const char* p) {
        const quint64 x = qFromLittleEndian<quint64>(p);
        constexpr quint64 kOnes = 0x0101010101010101;
        constexpr quint64 kHighs = kOnes * 0x80;
        const auto zeroBytes = [](quint64 v) { return (v - kOnes) & ~v & kHighs; };
        const quint64 controls = (x - kOnes * 0x20) & ~x & kHighs;
        return controls | (x & kHighs) | zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\')) |
               zeroBytes(x ^ (kOnes * 0x7f));
    }

    // The length of the character of two to four bytes at `at`, before `end`, as RFC 3629 has it (no
    // overlong form, no surrogate, nothing past U+10FFFF); 0 when it is not one. A noncharacter,
    // which parsers differ on, is left to Qt's.
    static qsizetype utf8Character(const char* at, const char* end) {
        const auto byte = [at](qsizetype i) { return static_cast<unsigned char>(at[i]); };
        const auto lead = byte(0);
        const qsizetype length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        if (lead < 0xc2 || lead > 0xf4 || end - at < length)
            return 0;
        char32_t point = lead & (0x7f >> length);
        for (qsizetype i = 1; i < length; ++i) {
            if ((byte(i) & 0xc0) != 0x80)
                return 0;
            point = (point << 6) | (byte(i) & 0x3f);
        }
        const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
            (point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe)
            return 0;
        return length;
    }

    bool value(PlainMember& out) {
        if (at_ == end_)
            return false;
        if (*at_ == '"') {
            out.kind = PlainMember::Kind::Text;
            bool ascii = true;
            return text(out.text, ascii);
        }
        if (word("true")) {
            out.kind = PlainMember::Kind::True;
            return true;
        }
        if (word("false")) {
            out.kind = PlainMember::Kind::False;
            return true;
        }
        if (word("null")) {
            out.kind = PlainMember::Kind::Null;
            return true;
        }
        return number(out);
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)? : an integer that fits 64 bits, or a decimal whose nearest double
    // is a finite one. Exponents, which may leave the doubles' range, are left to Qt's parser. The
    // value is made when it is asked for; only a number long enough to leave the range is read now.
    bool number(PlainMember& out) {
        const char* const start = at_;
        take('-');
        if (at_ == end_ || *at_ < '0' || *at_ > '9' ||
            (*at_ == '0' && at_ + 1 != end_ && at_[1] >= '0' && at_[1] <= '9'))
            return false;
        digits();
        const bool integer = !take('.');
        if (!integer && !digits())
            return false;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E'))
            return false;
        out.text = QByteArrayView(start, at_ - start);
        // 18 digits always fit 64 bits; 20 characters of a decimal are well inside a double's range.
        if (integer) {
            out.kind = PlainMember::Kind::Integer;
            qint64 n = 0;
            return out.text.size() <= 18 || std::from_chars(start, at_, n).ec == std::errc();
        }
        out.kind = PlainMember::Kind::Decimal;
        double d = 0;
        return out.text.size() <= 20 || std::from_chars(start, at_, d).ec == std::errc();
    }

    const char* at_;
    const char* const end_;
};

} // namespace

std::optional<PlainMembers> readPlainMembers(QByteArrayView body) {
    return PlainReader(body).object();
}

QString PlainMember::keyString() const {
    return QString::fromUtf8(key);
}

QJsonValue PlainMember::jsonValue() const {
    switch (kind) {
    case Kind::Text:
        return QJsonValue(QString::fromUtf8(text));
    case Kind::Integer: {
        qint64 n = 0;
        std::from_chars(text.data(), text.data() + text.size(), n);
        return QJsonValue(n);
    }
    case Kind::Decimal: {
        // Qt's parser keeps a decimal whose double is whole and fits 64 bits as an integer, also past
        // 2^53, where QJsonValue's own constructor would keep the double.
        const double d = *number();
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63)
            return QJsonValue(qint64(d));
        return QJsonValue(d);
    }
    case Kind::True:
    case Kind::False:
        return QJsonValue(kind == Kind::True);
    case Kind::Null:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

std::optional<double> PlainMember::number() const {
    const char* const end = text.data() + text.size();
    if (kind == Kind::Integer) {
        qint64 n = 0;
        std::from_chars(text.data(), end, n);
        return double(n);
    }
    if (kind == Kind::Decimal) {
        double d = 0;
        std::from_chars(text.data(), end, d);
        return d;
    }
    return std::nullopt;
}

ObjectView::ObjectView(const PlainMembers& members) : plain_(&members) {}

ObjectView::ObjectView(const QJsonObject& object) : object_(&object) {}

qsizetype ObjectView::size() const {
    return plain_ ? qsizetype(plain_->size()) : object_->size();
}

QString ObjectView::key(qsizetype i) const {
    return plain_ ? (*plain_)[size_t(i)].keyString() : (object_->constBegin() + i).key();
}

QJsonValue ObjectView::value(qsizetype i) const {
    return plain_ ? (*plain_)[size_t(i)].jsonValue() : QJsonValue((object_->constBegin() + i).value());
}

const PlainMember* ObjectView::find(QStringView key) const {
    for (const PlainMember& member : *plain_) {
        // An ASCII key has a byte for each UTF-16 unit and compares byte for unit; any other has
        // more bytes than units, so only a key of fewer units can be it.
        if (member.keyIsAscii) {
            if (member.key.size() == key.size() &&
                std::equal(member.key.begin(), member.key.end(), key.begin(),
                           [](char byte, QChar unit) { return unit.unicode() == char16_t(byte); }))
                return &member;
        } else if (member.key.size() > key.size() && QAnyStringView::equal(QUtf8StringView(member.key), key)) {
            return &member;
        }
    }
    return nullptr;
}

QJsonValue ObjectView::value(QStringView key) const {
    if (!plain_)
        return object_->value(key);
    const PlainMember* member = find(key);
    return member ? member->jsonValue() : QJsonValue(QJsonValue::Undefined);
}

std::optional<double> ObjectView::number(QStringView key) const {
    if (!plain_) {
        const QJsonValue value = object_->value(key);
        return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
    }
    const PlainMember* member = find(key);
    return member ? member->number() : std::nullopt;
}

std::optional<bool> ObjectView::flag(QStringView key) const {
    if (!plain_) {
        const QJsonValue value = object_->value(key);
        return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
    }
    const PlainMember* member = find(key);
    if (!member || (member->kind != PlainMember::Kind::True && member->kind != PlainMember::Kind::False))
        return std::nullopt;
    return member->kind == PlainMember::Kind::True;
}

std::optional<QString> ObjectView::text(QStringView key) const {
    if (!plain_) {
        const QJsonValue value = object_->value(key);
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    }
    const PlainMember* member = find(key);
    return member && member->kind == PlainMember::Kind::Text ? std::optional(QString::fromUtf8(member->text))
                                                             : std::nullopt;
}

QJsonObject ObjectView::toObject() const {
    if (!plain_)
        return *object_;
    QJsonObject object;
    for (const PlainMember& member : *plain_)
        object.insert(member.keyString(), member.jsonValue());
    return object;
}

std::optional<quint32> decodeLength(const QByteArray& header) {
    if (header.size() != 4)
        return std::nullopt;
    return lengthAt(header.constData());
}

bool Reader::take(QByteArrayView bytes, const std::function<void(QByteArrayView body)>& onBody) {
    if (broken_)
        return false;
    const auto breaks = [this] {
        broken_ = true;
        buffer_.clear();
        return false;
    };
    // First the frame an earlier read began: its header, then its body.
    if (!buffer_.isEmpty()) {
        if (buffer_.size() < 4) {
            const qsizetype part = std::min(4 - buffer_.size(), bytes.size());
            buffer_.append(bytes.first(part));
            bytes = bytes.sliced(part);
            if (buffer_.size() < 4)
                return true;
        }
        const auto length = lengthAt(buffer_.constData());
        if (!length)
            return breaks();
        const qsizetype part = std::min(4 + qsizetype(*length) - buffer_.size(), bytes.size());
        buffer_.append(bytes.first(part));
        bytes = bytes.sliced(part);
        if (buffer_.size() < 4 + qsizetype(*length))
            return true;
        onBody(QByteArrayView(buffer_).sliced(4));
        buffer_.clear();
    }
    // Then every frame this read holds whole, where it lies.
    while (bytes.size() >= 4) {
        const auto length = lengthAt(bytes.data());
        if (!length)
            return breaks();
        if (bytes.size() - 4 < qsizetype(*length))
            break;
        onBody(bytes.sliced(4, *length));
        bytes = bytes.sliced(4 + *length);
    }
    // And the start of the next one.
    buffer_.append(bytes);
    return true;
}

bool Reader::take(const QByteArray& bytes, std::vector<QByteArray>& bodies) {
    return take(QByteArrayView(bytes), [&bodies](QByteArrayView body) { bodies.push_back(body.toByteArray()); });
}

} // namespace devicesync::frames
