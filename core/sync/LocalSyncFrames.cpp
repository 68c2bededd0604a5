#include "core/sync/LocalSyncFrames.h"

#include <QCborValue>
#include <QJsonArray>
#include <QtEndian>

#include <algorithm>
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

// The compact JSON text of an object, byte for byte as QJsonDocument::toJson(Compact) writes it,
// straight into the frame after room for its length. Qt's writer makes a byte array for every key,
// value and escape and grows its result piece by piece: for a device's state that came to several
// times the cost of the TLS record the frame goes out in.
class JsonText {
public:
    JsonText() : out_(kFirstRoom, Qt::Uninitialized), at_(4) {}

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

    // The frame: the length, then the text; nothing when the text is longer than a body may be.
    std::optional<QByteArray> frame() && {
        const qsizetype body = at_ - 4;
        if (body > qsizetype(kMaximumBody))
            return std::nullopt;
        qToBigEndian(quint32(body), out_.data());
        out_.truncate(at_);
        return std::move(out_);
    }

private:
    static constexpr qsizetype kFirstRoom = 512;

    // Room for `bytes` more at the end of the text.
    char* room(qsizetype bytes) {
        if (out_.size() - at_ < bytes)
            out_.resize(std::max(out_.size() * 2, at_ + bytes));
        return out_.data() + at_;
    }

    void put(char c) { *room(1) = c, ++at_; }

    void put(const char* bytes, qsizetype size) {
        std::memcpy(room(size), bytes, size_t(size));
        at_ += size;
    }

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
        case QJsonValue::Double:
            number(QCborValue::fromJsonValue(QJsonValue(value)));
            return;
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

    // A number held as an integer is written as one; any other as the shortest text that reads
    // back as the same double, and one that is not finite as null.
    void number(const QCborValue& number) {
        if (number.isInteger()) {
            char* at = room(20);
            at_ = std::to_chars(at, at + 20, number.toInteger()).ptr - out_.constData();
            return;
        }
        const double d = number.toDouble();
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
    bool fraction(double d) {
        char shortest[32];
        const auto end =
            std::to_chars(shortest, shortest + sizeof shortest, std::abs(d), std::chars_format::scientific).ptr;
        // d[.ddd]e±X…
        const char* const e = std::find(shortest, end, 'e');
        int exponent = 0;
        if (e == end || std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent).ec != std::errc())
            return false;
        char digits[24];
        int count = 0;
        for (const char* c = shortest; c != e; ++c) {
            if (*c != '.')
                digits[count++] = *c;
        }
        const int point = exponent + 1;
        if (point <= 0 || point >= count)
            return false;
        char* p = room(count + 2);
        if (d < 0)
            *p++ = '-';
        p = std::copy(digits, digits + point, p);
        *p++ = '.';
        p = std::copy(digits + point, digits + count, p);
        at_ = p - out_.constData();
        return true;
    }

    // Quoted and escaped as Qt does: the two-character escapes for '"', '\\' and five controls, \u00XX
    // for the other controls, UTF-8 for everything else but a surrogate without its pair, which
    // has no UTF-8 and is written as \uXXXX.
    void string(QStringView text) {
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

    // "uXXXX" after the backslash.
    static char* hexEscape(char* p, char16_t unit) {
        static constexpr char kDigits[] = "0123456789abcdef";
        *p++ = 'u';
        for (int shift = 12; shift >= 0; shift -= 4)
            *p++ = kDigits[(unit >> shift) & 0xf];
        return p;
    }

    QByteArray out_;
    qsizetype at_;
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

namespace {

std::optional<quint32> lengthAt(const char* header) {
    const quint32 length = qFromBigEndian<quint32>(header);
    if (length < 1 || length > kMaximumBody)
        return std::nullopt;
    return length;
}

} // namespace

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
