#include "Brenmoralix/shell/DaemonConnector.h"

#include "platform/identity/CodeSignature.h"
#include "platform/identity/PeerProcess.h"
#include "platform/log/Logger.h"

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(QStringLiteral("XPCClient"));
    return logger;
}

class IpcDaemonLink final : public DaemonLink {
public:
    explicit IpcDaemonLink(platform::ipc::ConnectionPtr connection) : connection_(std::move(connection)) {}

    std::unique_ptr<BrenmoralixDaemonProtocol> proxy(platform::ipc::ErrorHandler onError) override {
        return std::make_unique<BrenmoralixDaemonProxy>(connection_, std::move(onError));
    }

private:
    platform::ipc::ConnectionPtr connection_;
};

class IpcDaemonConnector final : public DaemonConnector {
public:
    IpcDaemonConnector(platform::ipc::ConnectionOptions options, ClientOptionalMethods announced)
        : options_(std::move(options)), announced_(announced) {}

    std::shared_ptr<DaemonLink> connect(Handlers handlers) override {
        registerBrenmoralixRecordTypes();
        auto connection = platform::ipc::Connection::toService(kDaemonServiceName, options_);
        connection->setRemoteInterface(brenmoralixDaemonInterface());
        connection->setExportedInterface(brenmoralixClientInterface(announced_),
                                         [exported = handlers.exported](const platform::ipc::IncomingCall& call) {
                                             if (const auto client = exported.lock())
                                                 dispatchClientCall(*client, call);
                                         });
        QString error;
        const auto anchor = platform::identity::TrustAnchor::installed(&error);
        if (anchor) {
            connection->setPeerRequirement({daemonRequirement(),
                                            std::make_shared<platform::identity::InProcessVerifier>(*anchor),
                                            platform::identity::CodeKind::Executable});
        }
        connection->setInterruptionHandler(std::move(handlers.onInterrupted));
        connection->setInvalidationHandler(std::move(handlers.onInvalidated));
        connection->resume();
        if (!anchor) {
            log().error(QStringLiteral("[XPC] No trust anchor to verify the daemon: %1").arg(error));
            connection->invalidate();
        }
        return std::make_shared<IpcDaemonLink>(std::move(connection));
    }

private:
    platform::ipc::ConnectionOptions options_;
    ClientOptionalMethods announced_;
};

} // namespace

std::unique_ptr<DaemonConnector> makeIpcDaemonConnector(platform::ipc::ConnectionOptions options,
                                                        ClientOptionalMethods announced) {
    return std::make_unique<IpcDaemonConnector>(std::move(options), announced);
}
