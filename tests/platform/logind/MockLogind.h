#pragma once

#include "platform/logind/LogindSystemPower.h"
#include "tools/harness/EventLoopWait.h"
#include "tools/harness/SessionBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QProcess>

#include <gtest/gtest.h>

// A private bus in the system bus's place, with python-dbusmock's logind on it when asked: what the
// logind backends are tested against. Everything it starts ends with it.
class MockLogind {
public:
    // With `withLogind` false the bus has no logind at all.
    explicit MockLogind(bool withLogind = true) {
        if (!bus_.isRunning() || !withLogind)
            return;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_.address());
        logind_.setProcessEnvironment(environment);
        logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter, where the package put dbusmock (a python3 earlier on PATH may lack it).
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                       QStringLiteral("--template"), QStringLiteral("logind")});
        logind_.waitForStarted(10000);
        harness::waitFor(
            [this] {
                return logind_.state() != QProcess::Running ||
                       bus_.connection().interface()->isServiceRegistered(platform::logind::kLogindService).value();
            },
            60000, 50);
    }
    ~MockLogind() { harness::stopProcess(logind_); }

    bool busRunning() const { return bus_.isRunning(); }
    QString address() const { return bus_.address(); }
    bool logindRunning() const {
        return logind_.state() == QProcess::Running &&
               bus_.connection().interface()->isServiceRegistered(platform::logind::kLogindService).value();
    }
    // A connection of its own, as the service's to the system bus.
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(bus_.address(), name); }

    // logind's inhibitors as "what/who/mode"; empty when it does not answer.
    QStringList inhibitors() const {
        const QDBusMessage reply = bus_.connection().call(managerCall(QStringLiteral("ListInhibitors")));
        QStringList found;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return found;
        const auto list = reply.arguments().constFirst().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            found << what + u'/' + who + u'/' + mode;
        }
        list.endArray();
        return found;
    }

    // An inhibitor another program holds, for as long as the returned descriptor lives.
    QDBusUnixFileDescriptor inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode) const {
        QDBusMessage call = managerCall(QStringLiteral("Inhibit"));
        call << what << who << why << mode;
        const QDBusMessage reply = bus_.connection().call(call);
        return reply.type() == QDBusMessage::ReplyMessage
                   ? reply.arguments().constFirst().value<QDBusUnixFileDescriptor>()
                   : QDBusUnixFileDescriptor();
    }

    // logind announces a sleep (true) or a wake (false).
    bool prepareForSleep(bool starting) const {
        QDBusMessage call =
            QDBusMessage::createMethodCall(platform::logind::kLogindService, platform::logind::kLogindPath,
                                           QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        call << platform::logind::kLogindManager << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
             << QVariantList{QVariant::fromValue(QDBusVariant(starting))};
        return bus_.connection().call(call).type() == QDBusMessage::ReplyMessage;
    }

    // A session of `user` on `seat`, made the seat's active one (the seat is made when missing).
    bool addSession(const QString& id, const QString& seat, uint uid, const QString& user) const {
        QDBusMessage call =
            QDBusMessage::createMethodCall(platform::logind::kLogindService, platform::logind::kLogindPath,
                                           QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddSession"));
        call << id << seat << uid << user << true;
        return bus_.connection().call(call).type() == QDBusMessage::ReplyMessage;
    }

private:
    static QDBusMessage managerCall(const QString& method) {
        return QDBusMessage::createMethodCall(platform::logind::kLogindService, platform::logind::kLogindPath,
                                              platform::logind::kLogindManager, method);
    }

    harness::SessionBus bus_;
    QProcess logind_;
};
