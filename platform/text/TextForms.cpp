/*
 * Turns times, numbers and bytes into text whose form is fixed by rules here. The number functions
 * use std::to_chars, so the locale never changes their decimal point; only shortTime() follows a
 * locale.
 */
#include "platform/text/TextForms.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace platform {

QString shortTime(const QLocale& locale, const QTime& time) {
    // The seconds go with the separator before them: "HH:mm:ss" becomes "HH:mm", "h:mm:ss AP" becomes
    // "h:mm AP".
    static const QRegularExpression seconds(QStringLiteral("[^A-Za-z']?s+"));
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    return locale.toString(time, format);
}

QString decimalText(double value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Without a precision, to_chars writes the fewest digits that read back as the same value.
    // Fixed form is kept to this range, which also bounds the length for the 64-byte buffer: 5
    // becomes "5.0", 0.0001 stays fixed, and 1e16 becomes "1e+16".
    const bool exponent = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4);
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!exponent && !text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

QString fixedDecimal(double value, int decimals) {
    if (std::isnan(value))
        return std::signbit(value) ? QStringLiteral("-nan") : QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Large enough for any double in fixed form (309 digits before the point) and the decimals.
    char buffer[400];
    // With at most 40 decimals, the longest text is a sign, 309 digits, a point and 40 digits: 351
    // characters, within the buffer.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::fixed,
                                      std::clamp(decimals, 0, 40));
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end an error, instead of being held back for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString escapedForLog(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7f && u <= 0x9f);
        // Line and paragraph separators and the bidirectional controls could break or reorder a
        // log line.
        const bool layout = u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
        // Doubling the backslash keeps a typed "\x0a" distinct from an escaped newline.
        if (u == u'\\')
            out += QStringLiteral("\\\\");
        else if (control)
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
        else if (layout)
            out += QStringLiteral("\\u{%1}").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace platform
