/*
 * Turns access statuses into names and back, and gives an event without an id of its own one
 * hashed from its calendar, title and start.
 */
#include "platform/calendar/EventStore.h"

#include <QCryptographicHash>

#include <chrono>

namespace platform::calendar {

QString rawValue(AuthorizationStatus status) {
    switch (status) {
    case AuthorizationStatus::notDetermined:
        return QStringLiteral("notDetermined");
    case AuthorizationStatus::denied:
        return QStringLiteral("denied");
    case AuthorizationStatus::fullAccess:
        return QStringLiteral("fullAccess");
    }
    return {};
}

// Compares against rawValue, so the spelling lives there alone; a new status must join this list
// too, or its name gives nothing.
std::optional<AuthorizationStatus> authorizationStatusFromRawValue(QStringView name) {
    for (const auto status :
         {AuthorizationStatus::notDetermined, AuthorizationStatus::denied, AuthorizationStatus::fullAccess})
        if (name == rawValue(status))
            return status;
    return std::nullopt;
}

QString stableIdentifier(const Event& event) {
    if (event.identifier && !event.identifier->isEmpty())
        return *event.identifier;
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(event.start.time_since_epoch()).count();
    // The line breaks keep "ab" + "c" apart from "a" + "bc"; a changed title or start second gives
    // another id.
    const QByteArray source = (event.calendarIdentifier + u'\n' + event.title.value_or(QString()) + u'\n' +
                               QString::number(static_cast<qint64>(start)))
                                  .toUtf8();
    // 32 hex digits are the first 16 of the hash's 32 bytes.
    return QStringLiteral("generated-") +
           QString::fromLatin1(QCryptographicHash::hash(source, QCryptographicHash::Sha256).toHex().left(32));
}

} // namespace platform::calendar
