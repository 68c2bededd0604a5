#pragma once

#include <QString>

// Every folder the programs use comes from here. Setting BRX_ROOT moves every root under that one
// folder, so tests and the main job never touch the real home or system folders.
namespace platform::paths {

// Whose folders: the privileged service's or the logged-in user's.
enum class Domain { Service, User };

// The value of BRX_ROOT, or empty when unset.
QString root();

// Preference domains (one JSON file per domain).
QString preferencesDir(Domain domain);
// The "Application Support" folder; callers add their own "Brenmoralix" sub-folder.
QString applicationSupportDir(Domain domain);
// The "Library/Logs" folder; callers add their own "Brenmoralix" sub-folder.
QString logsDir(Domain domain);
// The service's account of the machine it holds (which one, what it offers and lacks), a line each,
// written at its start for `brenmoralixctl status`; in its runtime folder, so a reboot clears it.
QString machineDescriptionFile();
// Where the service's sockets live (Service; a client looks here for the service's named socket), or the
// user's own (User: the application's single-instance socket).
QString runtimeDir(Domain domain);
// The home folder of the domain (root's for the service, the user's otherwise).
QString homeDir(Domain domain);
QString temporaryDir();
// The simulated Mac's control socket.
QString simulatedMacSocket();
// Where the simulated Mac keeps its users' home folders.
QString simulatedUsersDir();
// The folder that stands in for the user's private cloud database.
QString cloudDir();
// The loopback registry of published network services, which stands in for the local network's
// service discovery: BRX_DISCOVERY_DIR when it is an absolute path (so that simulated Macs with
// roots of their own see one another), else the user's runtime folder's "discovery".
QString discoveryRegistryDir();
// The user's XDG autostart folder, where login items live.
QString autostartDir();
// Where the simulated Mac's service manager keeps its registered jobs and their definitions.
QString simulatedServiceManagerDir();

// The simulated machine's own trusted certificate authorities (PEM files), which it trusts beside
// the system's: under BRX_ROOT only; empty otherwise.
QString extraTrustedCertificatesDir();

// Creates `path` (and its parents) when missing. Returns false when it cannot.
bool ensureDir(const QString& path);

} // namespace platform::paths
