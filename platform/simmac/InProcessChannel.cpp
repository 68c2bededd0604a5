#include "platform/simmac/InProcessChannel.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace platform::simmac {

MachineReply MachineReply::unavailable(const QString& why) {
    MachineReply reply;
    reply.errorCode = QStringLiteral("unavailable");
    reply.errorMessage = why;
    return reply;
}

QString processName(qint64 pid) {
    // The executable's file name in full; the kernel's short name is cut at 15 characters.
    QString name = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
    if (name.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            name = QString::fromUtf8(comm.read(64)).trimmed();
    }
    return name;
}

ClientInfo currentProcessInfo() {
    QString name = processName(qint64(::getpid()));
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    return ClientInfo{qint64(::getpid()), name};
}

InProcessChannel::InProcessChannel(SimulatedMac& mac, Scheduler& scheduler, ClientInfo client)
    : mac_(mac), service_(mac), session_(mac.openSession(client)), handlers_(std::make_shared<Handlers>()) {
    std::weak_ptr<Handlers> weak = handlers_;
    listener_ = mac_.addListener([weak, &scheduler](const MachineEvent& event) {
        scheduler.post([weak, event] {
            auto handlers = weak.lock();
            if (!handlers)
                return;
            std::map<int, EventHandler> copy;
            {
                std::lock_guard lock(handlers->mutex);
                copy = handlers->handlers;
            }
            for (const auto& [token, handler] : copy) {
                // A handler removed by an earlier one in this round is skipped.
                std::unique_lock lock(handlers->mutex);
                if (!handlers->handlers.count(token))
                    continue;
                lock.unlock();
                handler(event);
            }
        });
    });
}

InProcessChannel::~InProcessChannel() {
    mac_.removeListener(listener_);
    mac_.closeSession(session_);
}

MachineReply InProcessChannel::call(const QString& op, const QJsonObject& args) {
    const QJsonObject reply = service_.handle(session_, QJsonObject{{"op", op}, {"args", args}});
    MachineReply result;
    result.ok = reply.value(QStringLiteral("ok")).toBool();
    result.result = reply.value(QStringLiteral("result")).toObject();
    const QJsonObject error = reply.value(QStringLiteral("error")).toObject();
    result.errorCode = error.value(QStringLiteral("code")).toString();
    result.errorMessage = error.value(QStringLiteral("message")).toString();
    return result;
}

int InProcessChannel::addEventHandler(EventHandler handler) {
    std::lock_guard lock(handlers_->mutex);
    const int token = handlers_->next++;
    handlers_->handlers[token] = std::move(handler);
    return token;
}

void InProcessChannel::removeEventHandler(int token) {
    std::lock_guard lock(handlers_->mutex);
    handlers_->handlers.erase(token);
}

} // namespace platform::simmac
