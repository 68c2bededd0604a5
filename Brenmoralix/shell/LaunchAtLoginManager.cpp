#include "Brenmoralix/shell/LaunchAtLoginManager.h"

#include "platform/prefs/Preferences.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <cstdio>

namespace sm = platform::servicemanagement;

LaunchAtLoginManager::LaunchAtLoginManager(sm::ServiceManager& services, platform::Preferences& preferences,
                                           LineSink sink, QObject* parent)
    : QObject(parent), services_(services), preferences_(preferences), sink_(std::move(sink)) {}

bool LaunchAtLoginManager::isEnabled() const {
    return services_.agent(QString(kAgentPlistName)).status() == sm::ServiceStatus::Enabled;
}

void LaunchAtLoginManager::setEnabled(bool enabled) {
    const sm::AppService agent = services_.agent(QString(kAgentPlistName));
    const std::optional<sm::ServiceError> error = enabled ? agent.registerService() : agent.unregisterService();
    if (error)
        print(QStringLiteral("%1 failed: %2")
                  .arg(enabled ? QStringLiteral("register") : QStringLiteral("unregister"), error->description));
    emit enabledChanged();
}

void LaunchAtLoginManager::setEnabledByUser(bool enabled) {
    preferences_.setBool(QString(kUserChoiceKey), enabled);
    setEnabled(enabled);
}

void LaunchAtLoginManager::refresh() {
    emit enabledChanged();
}

bool LaunchAtLoginManager::userTurnedOff() const {
    return preferences_.boolValue(QString(kUserChoiceKey)) == false;
}

bool LaunchAtLoginManager::hasUserChoice() const {
    return preferences_.boolValue(QString(kUserChoiceKey)).has_value();
}

void LaunchAtLoginManager::print(const QString& message) const {
    const QString line = QStringLiteral("[Brenmoralix LaunchAtLogin] ") + message;
    if (sink_) {
        sink_(line);
        return;
    }
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}
