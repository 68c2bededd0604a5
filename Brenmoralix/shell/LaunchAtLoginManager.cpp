/*
 * Switches the login agent on and off through the service manager and reports its status. Without
 * a working folder watch each read asks the system; with one, enabled_ holds the last status until
 * a folder change, setEnabled() or refresh() replaces or clears it. Preferences hold separately
 * what the user chose and whether the entry was ever written, and mayRegisterUnasked() decides
 * from those alone.
 */
#include "Brenmoralix/shell/LaunchAtLoginManager.h"

#include "platform/fswatch/FolderWatch.h"
#include "platform/prefs/Preferences.h"
#include "platform/servicemanagement/ServiceManager.h"

#include <cstdio>

namespace sm = platform::servicemanagement;

LaunchAtLoginManager::LaunchAtLoginManager(sm::ServiceManager& services, platform::Preferences& preferences,
                                           LineSink sink, QObject* parent)
    : QObject(parent), services_(services), preferences_(preferences), sink_(std::move(sink)) {}

LaunchAtLoginManager::~LaunchAtLoginManager() = default;

// The cached status is dropped with the old watch, because changes made between the two watches
// would go unnoticed.
void LaunchAtLoginManager::watchForChanges(std::unique_ptr<platform::FolderWatch> watch) {
    if (watch_)
        watch_->stop();
    watch_ = std::move(watch);
    watching_ = false;
    enabled_.reset();
    ensureWatching();
}

bool LaunchAtLoginManager::ensureWatching() const {
    if (watching_ || !watch_)
        return watching_;
    const QString folder = services_.loginItemsFolder();
    if (folder.isEmpty())
        return false;
    // Reads are const but may start the watch, whose callback has to update the status and emit.
    auto* self = const_cast<LaunchAtLoginManager*>(this);
    watching_ = watch_->watch(folder, [self] { self->onFolderChanged(); });
    return watching_;
}

// With nothing cached, `before` is empty and differs from either status, so the first notice is
// announced even if the status is the same.
void LaunchAtLoginManager::onFolderChanged() {
    const std::optional<bool> before = enabled_;
    enabled_ = readStatus();
    if (enabled_ != before)
        emit enabledChanged();
}

bool LaunchAtLoginManager::readStatus() const {
    return services_.agent(QString(kAgentPlistName)).status() == sm::ServiceStatus::Enabled;
}

bool LaunchAtLoginManager::isEnabled() const {
    if (!ensureWatching())
        return readStatus();
    if (!enabled_)
        enabled_ = readStatus();
    return *enabled_;
}

void LaunchAtLoginManager::setEnabled(bool enabled) {
    const sm::AppService agent = services_.agent(QString(kAgentPlistName));
    const std::optional<sm::ServiceError> error = enabled ? agent.registerService() : agent.unregisterService();
    // Only a successful registration sets the key, and unregistering leaves it set, so an entry
    // removed later is not written again unasked.
    if (error)
        print(QStringLiteral("%1 failed: %2")
                  .arg(enabled ? QStringLiteral("register") : QStringLiteral("unregister"), error->description));
    else if (enabled)
        preferences_.setBool(QString(kEntryWrittenKey), true);
    // Read again at once rather than when the folder's notice arrives.
    enabled_.reset();
    // Emitted after a failure too, so a bound toggle returns to the real status.
    emit enabledChanged();
}

void LaunchAtLoginManager::setEnabledByUser(bool enabled) {
    // Remembered before the attempt, so the choice stands even when registering fails.
    preferences_.setBool(QString(kUserChoiceKey), enabled);
    setEnabled(enabled);
}

void LaunchAtLoginManager::refresh() {
    enabled_.reset();
    emit enabledChanged();
}

// An absent value does not equal false, so a user who never chose does not count as having turned
// it off.
bool LaunchAtLoginManager::userTurnedOff() const {
    return preferences_.boolValue(QString(kUserChoiceKey)) == false;
}

bool LaunchAtLoginManager::hasUserChoice() const {
    return preferences_.boolValue(QString(kUserChoiceKey)).has_value();
}

bool LaunchAtLoginManager::mayRegisterUnasked() const {
    return !hasUserChoice() && !preferences_.boolValue(QString(kEntryWrittenKey)).value_or(false) &&
           !preferences_.boolValue(QString(kLoginItemMovedKey)).value_or(false);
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
