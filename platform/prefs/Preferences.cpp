/*
 * Builds the typed reads and the writes of a preference domain on the virtual value, store and
 * storeLater of a subclass. Writes cut dates to the millisecond before passing them on; reads
 * fetch the stored variant once and check the type it holds.
 */
#include "platform/prefs/Preferences.h"

#include <cmath>

namespace platform {
namespace {

// get_if gives null for any other alternative, so a stored integer 1 is no bool.
template <typename T> std::optional<T> exactly(const std::optional<PreferenceValue>& value) {
    if (value)
        if (const T* held = std::get_if<T>(&*value))
            return *held;
    return std::nullopt;
}

} // namespace

bool Preferences::setValue(const QString& key, PreferenceValue value) {
    // Dates are kept to the millisecond in every store, so a value reads back the same from
    // memory and from disk.
    if (auto* date = std::get_if<WallTime>(&value))
        *date = std::chrono::floor<std::chrono::milliseconds>(*date);
    return store(key, std::move(value));
}

void Preferences::setValueLater(const QString& key, PreferenceValue value) {
    // floor rounds towards the past, also before the epoch: -1.5 ms becomes -2 ms, not -1 ms.
    if (auto* date = std::get_if<WallTime>(&value))
        *date = std::chrono::floor<std::chrono::milliseconds>(*date);
    storeLater(key, std::move(value));
}

std::optional<bool> Preferences::boolValue(const QString& key) const {
    return exactly<bool>(value(key));
}

std::optional<std::int64_t> Preferences::integerValue(const QString& key) const {
    const std::optional<PreferenceValue> stored = value(key);
    if (const auto integer = exactly<std::int64_t>(stored))
        return integer;
    // 3.0 reads as 3, while 3.5 fails the trunc comparison, as does NaN, which equals nothing;
    // infinity fails the range test.
    if (const auto number = exactly<double>(stored)) {
        // 2^63 itself is a double but no int64; the range test below keeps the cast defined.
        constexpr double limit = 9223372036854775808.0;
        if (std::trunc(*number) == *number && *number >= -limit && *number < limit)
            return static_cast<std::int64_t>(*number);
    }
    return std::nullopt;
}

std::optional<double> Preferences::doubleValue(const QString& key) const {
    const std::optional<PreferenceValue> stored = value(key);
    if (const auto number = exactly<double>(stored))
        return number;
    // Past 2^53 the nearest double may differ from the integer: 9007199254740993 reads as
    // 9007199254740992.
    if (const auto integer = exactly<std::int64_t>(stored))
        return static_cast<double>(*integer);
    return std::nullopt;
}

std::optional<QString> Preferences::stringValue(const QString& key) const {
    return exactly<QString>(value(key));
}

std::optional<QByteArray> Preferences::bytesValue(const QString& key) const {
    return exactly<QByteArray>(value(key));
}

std::optional<WallTime> Preferences::dateValue(const QString& key) const {
    return exactly<WallTime>(value(key));
}

} // namespace platform
