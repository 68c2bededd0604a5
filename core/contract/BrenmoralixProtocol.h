#pragma once

#include <QString>

// The link between the application and the service: its name and version.
inline constexpr int kBrenmoralixProtocolVersion = 1;

// The named service the daemon publishes and the application connects to.
extern const QString kDaemonServiceName;
// The bundle identifier of the application, the only client the daemon accepts.
extern const QString kApplicationBundleIdentifier;
