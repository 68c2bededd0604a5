/*
 * Judges a QVariant by the type it holds, not by whether Qt could convert it: the text "80" or a
 * flag gives nothing, although QVariant itself would turn either into a number. The whole-number
 * reader handles floating-point and ULongLong values itself and sends the other types through the
 * plain reader's type test.
 */
#include "platform/power/PropertyValues.h"

#include <cmath>
#include <limits>

namespace platform::power {

std::optional<double> numberValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        return std::nullopt;
    }
}

std::optional<qint64> wholeNumberValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // Within the doubles that hold every whole number exactly.
        if (!std::isfinite(number) || std::trunc(number) != number || std::abs(number) > 9.0e15)
            return std::nullopt;
        return qint64(number);
    }
    // Checked before the cast: 2^63 is one above the largest qint64 and gives nothing, rather than
    // coming out negative.
    case QMetaType::ULongLong:
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(value.toULongLong());
    default:
        return numberValue(value) ? std::optional<qint64>(value.toLongLong()) : std::nullopt;
    }
}

} // namespace platform::power
