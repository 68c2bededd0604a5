#include "Brenmoralix/shell/DaemonConnector.h"

#include "platform/identity/CodeSignature.h"
#include "platform/identity/PeerProcess.h"
#include "platform/log/Logger.h"

#include <mutex>

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(QStringLiteral("XPCClient"));
    return logger;
}

class IpcDaemonLink final : public DaemonLink {
public:
    explicit IpcDaemonLink(platform::ipc::ConnectionPtr connection) : connection_(std::move(connection)) {}

    std::unique_ptr<BrenmoralixDaemonProxy> proxy(platform::ipc::ErrorHandler onError) override {
        return std::make_unique<BrenmoralixDaemonProxy>(connection_, std::move(onError));
    }

private:
    platform::ipc::ConnectionPtr connection_;
};

// Checks the service's program against the trust anchor installed with the application, read at
// the first check rather than when the connection is made. The check runs on the connecting
// thread; reading the anchor is the process's first use of the certificate library, whose set-up
// the main thread would otherwise wait for while it builds the panel (and a start without a
// service to reach never pays for it). Each connection reads the anchor anew, so one installed
// since the last attempt counts at the next.
class InstalledAnchorVerifier final : public platform::identity::CodeVerifier {
public:
    platform::identity::SignatureCheck checkCode(const platform::identity::PinnedCode& code,
                                                 const platform::identity::Requirement& requirement) const override {
        std::call_once(read_, [this] {
            QString error;
            if (std::optional<platform::identity::TrustAnchor> installed =
                    platform::identity::TrustAnchor::installed(&error))
                anchor_ = std::move(*installed);
            else
                log().error(QStringLiteral("[XPC] No trust anchor to verify the daemon: %1").arg(error));
        });
        // Without an anchor the check fails, and the connection with it.
        return platform::identity::checkStaticCode(code, requirement, anchor_);
    }

private:
    mutable std::once_flag read_;
    mutable platform::identity::TrustAnchor anchor_;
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
        connection->setPeerRequirement({daemonRequirement(), std::make_shared<InstalledAnchorVerifier>(),
                                        platform::identity::CodeKind::Executable});
        connection->setInterruptionHandler(std::move(handlers.onInterrupted));
        connection->setInvalidationHandler(std::move(handlers.onInvalidated));
        connection->resume();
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
