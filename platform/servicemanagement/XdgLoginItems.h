#pragma once

#include "platform/servicemanagement/ServiceManager.h"

namespace platform::servicemanagement {

// Login items as the desktop knows them: an XDG autostart entry per item in the user's autostart
// folder. The agent "<name>.plist" is the bundle's entry Contents/Library/LaunchAgents/<name>.desktop,
// written with the bundle's own executable; the application itself as a login item (the older
// kind) is an entry named after the bundle identifier. An entry the user switched off in the
// desktop's settings (Hidden, or autostart disabled) counts as not registered.
class XdgLoginItems {
public:
    // `bundlePath` is the application bundle; `autostartDir` the folder of the user's entries.
    XdgLoginItems(QString bundlePath, QString bundleIdentifier, QString autostartDir);

    ServiceStatus status(const ServiceId& service) const;
    std::optional<ServiceError> registerService(const ServiceId& service) const;
    std::optional<ServiceError> unregisterService(const ServiceId& service) const;

    // The user's autostart folder, where every entry is written.
    const QString& folder() const { return autostartDir_; }
    // The entry written for `service` in the autostart folder.
    QString entryPath(const ServiceId& service) const;

private:
    QString templatePath(const ServiceId& service) const;
    QString executablePath() const;

    QString bundlePath_;
    QString bundleIdentifier_;
    QString autostartDir_;
};

} // namespace platform::servicemanagement
