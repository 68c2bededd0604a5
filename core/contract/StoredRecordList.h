#pragma once

#include "core/contract/JsonCoding.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QString>

#include <vector>

// A list of records kept as one JSON array under a preference key (rule lists, travel plans). The
// list is read element by element so that one bad element costs only itself, and bytes that are
// not a JSON array at all are kept aside before the next save writes over them.
namespace contract {

// Where bytes that could not be read as a list are kept: the key followed by this suffix.
inline const QString kUnreadableSuffix = QStringLiteral(".unreadable");

// The records stored under `key`; empty when there are none. Every element dropped (a record's
// own reading refuses what breaks its rules) and every unreadable value is logged on `logger`.
template <class T>
std::vector<T> loadStoredRecords(platform::Preferences& preferences, const QString& key,
                                 const platform::Logger& logger) {
    const auto stored = preferences.value(key);
    if (!stored)
        return {};
    const QByteArray* bytes = std::get_if<QByteArray>(&*stored);
    QString error = QStringLiteral("not stored as bytes");
    std::optional<std::vector<T>> decoded;
    if (bytes)
        decoded = json::decodeArrayKeepingGood<T>(
            *bytes,
            [&](qsizetype index, const QString& reason) {
                logger.error(
                    QStringLiteral("Stored list \"%1\": element %2 dropped: %3").arg(key).arg(index).arg(reason));
            },
            &error);
    if (!decoded) {
        preferences.setValue(key + kUnreadableSuffix, *stored);
        logger.error(QStringLiteral("Stored list \"%1\" cannot be read (%2); kept aside under \"%1%3\"")
                         .arg(key, error, kUnreadableSuffix));
        return {};
    }
    return std::move(*decoded);
}

// Stores the records as one JSON array; false (nothing stored) when one cannot be written.
template <class T>
bool saveStoredRecords(platform::Preferences& preferences, const QString& key, const std::vector<T>& values) {
    const auto encoded = json::encodeArray(values);
    return encoded && preferences.setBytes(key, *encoded);
}

} // namespace contract
