#include "core/sync/LocalSyncFrames.h"

#include <QCborValue>
#include <QJsonArray>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace devicesync::frames {

QByteArray encode(const QByteArray& body) {
    QByteArray frame(4 + body.size(), Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    std::memcpy(frame.data() + 4, body.constData(), size_t(body.size()));
    return frame;
}

namespace {

// The compact JSON text of a value, byte for byte as QJsonDocument::toJson(Compact) writes it, into
// the one buffer of the frame: Qt's writer makes a string for every key and value and grows its
// result piece by piece, which costs more than the TLS record it goes out in.
namespace json {

char hexDigit(unsigned value) {
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendEscaped(QByteArray& out, const QString& text) {
    const char16_t* at = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* const end = at + text.size();
    // Room for the worst case, every unit an escape of six bytes, then cut to what was written.
    const qsizetype start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char* p = out.data() + start;
    *p++ = '"';
    const auto escape = [&p](char16_t unit) {
        *p++ = '\\';
        *p++ = 'u';
        *p++ = hexDigit((unit >> 12) & 0xf);
        *p++ = hexDigit((unit >> 8) & 0xf);
        *p++ = hexDigit((unit >> 4) & 0xf);
        *p++ = hexDigit(unit & 0xf);
    };
    while (at != end) {
        const char16_t unit = *at++;
        if (unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\') {
            *p++ = char(unit);
        } else if (unit < 0x80) {
            static constexpr char kShort[] = "\0\0\0\0\0\0\0\0btn\0fr";
            if (unit == u'"' || unit == u'\\') {
                *p++ = '\\';
                *p++ = char(unit);
            } else if (unit < sizeof kShort - 1 && kShort[unit]) {
                *p++ = '\\';
                *p++ = kShort[unit];
            } else {
                escape(unit);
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
            // A lone surrogate has no UTF-8: written as an escape.
            escape(unit);
        } else {
            *p++ = char(0xe0 | (unit >> 12));
            *p++ = char(0x80 | ((unit >> 6) & 0x3f));
            *p++ = char(0x80 | (unit & 0x3f));
        }
    }
    *p++ = '"';
    out.truncate(p - out.constData());
}

void appendValue(QByteArray& out, const QJsonValue& value);

void appendObject(QByteArray& out, const QJsonObject& object) {
    out.append('{');
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it != object.begin())
            out.append(',');
        appendEscaped(out, it.key());
        out.append(':');
        appendValue(out, it.value());
    }
    out.append('}');
}

void appendArray(QByteArray& out, const QJsonArray& array) {
    out.append('[');
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendValue(out, array.at(i));
    }
    out.append(']');
}

void appendValue(QByteArray& out, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        out.append(value.toBool() ? QByteArrayView("true") : QByteArrayView("false"));
        return;
    case QJsonValue::Double: {
        // A number the object holds as an integer is written as one; any other as the shortest text
        // that reads back as the same double, and one that is not finite as null.
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger()) {
            char digits[24];
            const auto written = std::to_chars(digits, digits + sizeof digits, number.toInteger());
            out.append(digits, written.ptr - digits);
        } else if (const double d = number.toDouble(); qIsFinite(d)) {
            out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
        } else {
            out.append("null", 4);
        }
        return;
    }
    case QJsonValue::String:
        appendEscaped(out, value.toString());
        return;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        return;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        return;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null", 4);
        return;
    }
}

} // namespace json

} // namespace

std::optional<QByteArray> encode(const QJsonObject& object) {
    QByteArray frame;
    frame.reserve(512);
    frame.resize(4);
    json::appendObject(frame, object);
    const qsizetype body = frame.size() - 4;
    if (body > qsizetype(kMaximumBody))
        return std::nullopt;
    qToBigEndian(quint32(body), frame.data());
    return frame;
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
