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
    : mac_(mac), service_(mac), session_(mac.openSession(client)), handlers_(std::make_shared<EventHandlerSet>()) {
    std::weak_ptr<EventHandlerSet> weak = handlers_;
    listener_ = mac_.addListener([weak, &scheduler](const MachineEvent& event) {
        scheduler.post([weak, event] {
            if (auto handlers = weak.lock())
                handlers->deliver(event);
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
    const int token = handlers_->add(std::move(handler));
    return token;
}

void InProcessChannel::removeEventHandler(int token) {
    handlers_->remove(token);
}

} // namespace platform::simmac
