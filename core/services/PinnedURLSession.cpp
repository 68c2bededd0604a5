#include "core/services/PinnedURLSession.h"

platform::net::NetworkSession& PinnedURLSession::shared() {
    // Never destroyed: replies may still finish while the process winds down.
    static platform::net::NetworkSession* const session = new platform::net::NetworkSession();
    return *session;
}
