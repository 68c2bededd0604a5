#pragma once

#include <QVariant>
#include <QtGlobal>

#include <optional>

// Values of the power-source descriptions and registry properties as the callers take them: the
// platform hands numbers over in whatever numeric type it chose, and a value that crossed a text
// form comes back as a double.
namespace platform::power {

// Any number; nothing for text, flags and the rest.
std::optional<double> numberValue(const QVariant& value);
// A whole number: an integer of any width, or a double with no fraction that fits.
std::optional<qint64> wholeNumberValue(const QVariant& value);

} // namespace platform::power
