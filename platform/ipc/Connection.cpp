#include "platform/ipc/Connection.h"

namespace platform::ipc {

struct Reply::State {};
void Reply::send(Values) const {}
bool Reply::wasSent() const {
    return false;
}

struct Connection::Impl {
    QString serviceName;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
ConnectionPtr Connection::toService(const QString& serviceName, ConnectionOptions) {
    auto impl = std::make_unique<Impl>();
    impl->serviceName = serviceName;
    return std::make_shared<Connection>(std::move(impl));
}
void Connection::setExportedInterface(InterfaceSpec, CallHandler) {}
void Connection::setRemoteInterface(InterfaceSpec) {}
void Connection::setPeerRequirement(identity::PeerRequirement) {}
void Connection::setInterruptionHandler(std::function<void()>) {}
void Connection::setInvalidationHandler(std::function<void()>) {}
void Connection::resume() {}
void Connection::invalidate() {}
void Connection::send(const QString&, Values) {}
void Connection::call(const QString&, Values, ReplyHandler, ErrorHandler) {}
bool Connection::remoteResponds(const QString&) const {
    return false;
}
bool Connection::isValid() const {
    return false;
}
bool Connection::isServerSide() const {
    return false;
}
const QString& Connection::serviceName() const {
    return impl_->serviceName;
}
std::shared_ptr<identity::PeerProcess> Connection::peerProcess() const {
    return nullptr;
}
pid_t Connection::processIdentifier() const {
    return 0;
}
ConnectionPtr Connection::current() {
    return nullptr;
}

} // namespace platform::ipc
