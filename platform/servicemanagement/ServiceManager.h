#pragma once

#include <QString>

#include <optional>

// The service-management facility: registration of the privileged service, of the application's
// login agent and of the application itself as a login item, with their status and the user's
// approval. Callers take a handle (`daemon`, `agent`, `mainApp`) and ask it; nothing is cached, every
// status is read afresh.
namespace platform::servicemanagement {

enum class ServiceStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

// "notRegistered", "enabled", "requiresApproval", "notFound": how a status reads in log lines.
QString statusName(ServiceStatus status);

// A failed registration or unregistration. A code means something only together with its domain.
struct ServiceError {
    QString domain;
    int code = 0;
    QString description;

    bool is(const QString& errorDomain, int errorCode) const { return domain == errorDomain && code == errorCode; }
};

namespace errorDomain {
inline const QString serviceManagement = QStringLiteral("SMAppServiceErrorDomain");
inline const QString posix = QStringLiteral("NSPOSIXErrorDomain");
} // namespace errorDomain

// Codes of the service-management domain.
namespace errorCode {
inline constexpr int internalFailure = 2;
inline constexpr int invalidSignature = 3;
inline constexpr int authorizationFailure = 4;
inline constexpr int jobNotFound = 6;
inline constexpr int serviceUnavailable = 7;
inline constexpr int jobPlistNotFound = 8;
inline constexpr int alreadyRegistered = 12;
// Of the POSIX domain.
inline constexpr int operationNotPermitted = 1;
} // namespace errorCode

enum class ServiceKind { Daemon, Agent, MainApp };

// Which service: its kind and, for a daemon or an agent, the name of its property list in the
// application bundle.
struct ServiceId {
    ServiceKind kind = ServiceKind::MainApp;
    QString plistName;
};

// The result of removing a service definition left by an older kind of installation.
struct LegacyRemoval {
    bool removed = false;
    // The administrator declined the privileged step.
    bool declined = false;
    QString detail;
};

class AppService;

// Whose words the installation speaks to the user: the Mac's (its console, System Settings, the
// disk image), or those of a Linux system install (the journal, systemctl, the administrator's
// prompt).
enum class InstallationWording { mac, linuxSystem };

// One back end of the facility. Calls block for as long as the system takes and may come from any
// thread.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    AppService daemon(const QString& plistName);
    AppService agent(const QString& plistName);
    AppService mainApp();

    virtual ServiceStatus status(const ServiceId& service) = 0;
    virtual std::optional<ServiceError> registerService(const ServiceId& service) = 0;
    virtual std::optional<ServiceError> unregisterService(const ServiceId& service) = 0;

    // The tool that lists, starts and restarts system jobs ("launchctl"), as an absolute path.
    virtual QString launchctlPath() const = 0;
    // Whether the system job `label` has a running process (its "launchctl list" shows a PID),
    // asked of the job manager itself; nothing when this back end can only tell by running the
    // tool. Asked at the application's start, where a child process would hold up the first frame.
    virtual std::optional<bool> jobRuns(const QString& label) {
        (void)label;
        return std::nullopt;
    }
    // The folder whose entries change when a login agent or login item is registered, removed or
    // switched off (entries are replaced whole, never edited in place); empty when there is none to
    // watch, and the statuses are then to be read afresh every time.
    virtual QString loginItemsFolder() const { return {}; }
    // The folder the application must lie in before it registers its daemon ("/Applications/"
    // on a Mac); empty when any place will do.
    virtual QString requiredBundleFolder() const = 0;
    virtual InstallationWording wording() const { return InstallationWording::mac; }
    // Where an older kind of installation left the daemon's definition named `plistName`.
    virtual QString legacyDaemonPath(const QString& plistName) const = 0;
    // Removes that definition (and its job) with the administrator's consent.
    virtual LegacyRemoval removeLegacyDaemon(const QString& plistName) = 0;
};

// A handle on one service of a back end; cheap to copy, valid while the back end lives.
class AppService {
public:
    AppService(ServiceManager& manager, ServiceId id) : manager_(&manager), id_(std::move(id)) {}

    const ServiceId& id() const { return id_; }
    ServiceStatus status() const { return manager_->status(id_); }
    // No value on success.
    std::optional<ServiceError> registerService() const { return manager_->registerService(id_); }
    std::optional<ServiceError> unregisterService() const { return manager_->unregisterService(id_); }

private:
    ServiceManager* manager_;
    ServiceId id_;
};

} // namespace platform::servicemanagement
