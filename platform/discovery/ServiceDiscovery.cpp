#include "platform/discovery/ServiceDiscovery.h"

#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <QDBusConnection>

namespace platform::discovery {

std::unique_ptr<ServiceDiscovery> serviceDiscoveryOn(const QDBusConnection& bus, const QString& loopbackFolder) {
    // Only the bus is asked, which answers at once: a daemon that holds the name but hangs must not
    // hold the application's start. Avahi's discovery asks the daemon's state without waiting and
    // publishes once it runs.
    if (avahiRegistered(bus))
        return makeAvahiDiscovery(bus);
    static const Logger log(QStringLiteral("ServiceDiscovery"));
    log.info(QStringLiteral("No Avahi daemon on the system bus; services are found on this machine only"));
    return makeLoopbackRegistry(loopbackFolder);
}

std::unique_ptr<ServiceDiscovery> systemServiceDiscovery() {
    // A test that gives each simulated Mac a network of its own (a network namespace with its own
    // Avahi daemon) asks for the network's discovery, which nothing else under a test root may use.
    const bool networkOfItsOwn = qEnvironmentVariable("BRX_DISCOVERY") == QStringLiteral("avahi");
    if (networkOfItsOwn || (paths::root().isEmpty() && qEnvironmentVariableIsEmpty("BRX_DISCOVERY_DIR")))
        return serviceDiscoveryOn(QDBusConnection::systemBus(), paths::discoveryRegistryDir());
    return makeLoopbackRegistry(paths::discoveryRegistryDir());
}

} // namespace platform::discovery
