#include "platform/discovery/ServiceDiscovery.h"

#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <QDBusConnection>

namespace platform::discovery {

namespace {
// The daemon answers a local call at once; a bus that takes longer is not worth the start-up's wait.
constexpr int kAvahiProbeMs = 2000;
} // namespace

std::unique_ptr<ServiceDiscovery> systemServiceDiscovery() {
    if (paths::root().isEmpty() && qEnvironmentVariableIsEmpty("BRX_DISCOVERY_DIR")) {
        const QDBusConnection bus = QDBusConnection::systemBus();
        if (avahiAnswers(bus, kAvahiProbeMs))
            return makeAvahiDiscovery(bus);
        static const Logger log(QStringLiteral("ServiceDiscovery"));
        log.info(QStringLiteral("No Avahi daemon on the system bus; services are found on this machine only"));
    }
    return makeLoopbackRegistry(paths::discoveryRegistryDir());
}

} // namespace platform::discovery
