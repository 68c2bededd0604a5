/*
 * Builds reply records, finds process names in /proc and keeps a channel's event handlers.
 * Handlers sit in a map under a growing token, so a delivery runs them in the order they were
 * added; one mutex guards both the map and the token counter.
 */
#include "platform/machine/MachineChannel.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace platform::machine {

MachineReply MachineReply::unavailable(const QString& why) {
    MachineReply reply;
    reply.errorCode = QStringLiteral("unavailable");
    reply.errorMessage = why;
    return reply;
}

MachineReply MachineReply::fromAnswer(const QJsonObject& answer) {
    MachineReply reply;
    reply.ok = answer.value(QStringLiteral("ok")).toBool();
    reply.result = answer.value(QStringLiteral("result")).toObject();
    const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
    reply.errorCode = error.value(QStringLiteral("code")).toString();
    reply.errorMessage = error.value(QStringLiteral("message")).toString();
    // A missing "ok" reads as false, so an answer of {} ends up as a refusal with the code
    // "malformed".
    if (!reply.ok && reply.errorCode.isEmpty())
        reply.errorCode = QStringLiteral("malformed");
    return reply;
}

QString processName(qint64 pid) {
    // The executable's file name in full; the kernel's short name is cut at 15 characters.
    QString name = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
    // The exe link can be unreadable, as for another user's process, while comm can still be read;
    // comm ends in a newline, which is trimmed off.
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

int EventHandlerSet::add(MachineChannel::EventHandler handler) {
    std::lock_guard lock(mutex_);
    const int token = next_++;
    handlers_[token] = std::move(handler);
    return token;
}

void EventHandlerSet::remove(int token) {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
}

void EventHandlerSet::deliver(const MachineEvent& event) {
    std::map<int, MachineChannel::EventHandler> copy;
    {
        std::lock_guard lock(mutex_);
        copy = handlers_;
    }
    // Handlers run unlocked, so they may add or remove handlers themselves.
    for (const auto& [token, handler] : copy) {
        // Tokens are not reused, so finding one here means the copied handler is still registered.
        // A handler added during this round is not in the copy and first hears the next event.
        std::unique_lock lock(mutex_);
        if (!handlers_.count(token))
            continue;
        lock.unlock();
        handler(event);
    }
}

} // namespace platform::machine
