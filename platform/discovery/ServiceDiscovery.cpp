#include "platform/discovery/ServiceDiscovery.h"

#include "platform/paths/Paths.h"

namespace platform::discovery {

std::unique_ptr<ServiceDiscovery> systemServiceDiscovery() {
    return makeLoopbackRegistry(paths::discoveryRegistryDir());
}

} // namespace platform::discovery
