#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include "platform/ipc/Connection.h"

#include <functional>
#include <memory>

// How the service client reaches the service: one connection per attempt. Production connects over
// the IPC layer under the service's identity requirement; tests put an in-process fake service in
// its place.
class DaemonLink {
public:
    virtual ~DaemonLink() = default;
    // The service's methods over this connection. A call that cannot be answered reaches `onError`
    // (when given) instead of its reply.
    virtual std::unique_ptr<BrenmoralixDaemonProxy> proxy(platform::ipc::ErrorHandler onError) = 0;
};

class DaemonConnector {
public:
    struct Handlers {
        // Answers the service's calls (state pushes, notices); held weakly.
        std::weak_ptr<BrenmoralixClientProtocol> exported;
        // The service went away; the connection may be used again.
        std::function<void()> onInterrupted;
        // The connection ended for good (no service, refused identity, service gone for good).
        std::function<void()> onInvalidated;
    };

    virtual ~DaemonConnector() = default;
    // Makes and resumes a new connection; the handlers run on the connection's own queue.
    virtual std::shared_ptr<DaemonLink> connect(Handlers handlers) = 0;
};

// The service "app.brenmoralix.daemon" over the IPC layer. The peer must be the service's own
// signed executable ("app.brenmoralix.daemon", this build's team, our trust anchor); without an
// installed trust anchor nothing can be verified and every connection is invalidated at once.
// `announced` says which optional callbacks this client answers: a client that posts no notices
// announces none, so the service never hands it one.
std::unique_ptr<DaemonConnector> makeIpcDaemonConnector(platform::ipc::ConnectionOptions options = {},
                                                        ClientOptionalMethods announced = {});
