#include "platform/ipc/Listener.h"

namespace platform::ipc {

struct Listener::Impl {
    QString serviceName;
};

Listener::Listener(QString serviceName, ConnectionOptions) : impl_(std::make_shared<Impl>()) {
    impl_->serviceName = std::move(serviceName);
}
Listener::~Listener() = default;
void Listener::setAcceptHandler(AcceptHandler) {}
bool Listener::resume(QString* error) {
    if (error)
        *error = QStringLiteral("not available yet");
    return false;
}
void Listener::invalidate() {}
const QString& Listener::serviceName() const {
    return impl_->serviceName;
}
QString Listener::socketPath() const {
    return socketPath(impl_->serviceName);
}
QString Listener::socketPath(const QString& serviceName, const QString& socketDir) {
    return socketDir + QLatin1Char('/') + serviceName + QStringLiteral(".sock");
}

} // namespace platform::ipc
