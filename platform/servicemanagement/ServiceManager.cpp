/*
 * Names statuses for the log and builds the handles through which callers reach a back end. A
 * handle carries a pointer to this manager and a service id, so making one asks the system
 * nothing.
 */
#include "platform/servicemanagement/ServiceManager.h"

namespace platform::servicemanagement {

QString statusName(ServiceStatus status) {
    switch (status) {
    case ServiceStatus::NotRegistered:
        return QStringLiteral("notRegistered");
    case ServiceStatus::Enabled:
        return QStringLiteral("enabled");
    case ServiceStatus::RequiresApproval:
        return QStringLiteral("requiresApproval");
    case ServiceStatus::NotFound:
        return QStringLiteral("notFound");
    }
    // Reached only by a value outside the enumeration; without a default case, compilers can warn
    // about an unhandled status.
    return QStringLiteral("unknown");
}

AppService ServiceManager::daemon(const QString& plistName) {
    return AppService(*this, {ServiceKind::Daemon, plistName});
}

AppService ServiceManager::agent(const QString& plistName) {
    return AppService(*this, {ServiceKind::Agent, plistName});
}

AppService ServiceManager::mainApp() {
    return AppService(*this, {ServiceKind::MainApp, {}});
}

} // namespace platform::servicemanagement
