#include "platform/calendar/EventStore.h"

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

std::optional<AuthorizationStatus> authorizationStatusFromRawValue(QStringView name) {
    for (const auto status :
         {AuthorizationStatus::notDetermined, AuthorizationStatus::denied, AuthorizationStatus::fullAccess})
        if (name == rawValue(status))
            return status;
    return std::nullopt;
}

} // namespace platform::calendar
