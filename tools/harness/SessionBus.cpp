/*
 * Runs a private dbus-daemon as a child process and connects to it. The constructor reads the
 * address from the daemon's first output line, and an empty address_ marks failure at whichever
 * step it came.
 */
#include "tools/harness/SessionBus.h"

#include <QDeadlineTimer>
#include <QUuid>

namespace harness {

QString firstLineOf(QProcess& process, int timeoutMs) {
    QByteArray out;
    const QDeadlineTimer deadline(timeoutMs);
    // Waits in slices of 100 ms, so a program that ends without printing a line is noticed well
    // before the deadline.
    while (!out.contains('\n') && process.state() == QProcess::Running && !deadline.hasExpired()) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    // Text without a newline counts as no line, and whatever was read after the first newline is
    // dropped.
    return out.contains('\n') ? QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed() : QString();
}

void stopProcess(QProcess& process, int graceMs) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

SessionBus::SessionBus() {
    // A configuration of our own rather than --session: the machine's session configuration lets the
    // bus start any server installed on the machine when a test asks for its name.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=" BRX_SESSION_BUS_CONFIG), QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000))
        return;
    address_ = firstLineOf(daemon_, 30000);
    // Qt keeps connections by name for the whole process, so a random part keeps two buses in one
    // test apart.
    connectionName_ = QStringLiteral("brx-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!address_.isEmpty() && !QDBusConnection::connectToBus(address_, connectionName_).isConnected())
        address_.clear();
}

SessionBus::~SessionBus() {
    // The name is still empty when the daemon did not start. Otherwise the connection is closed
    // before its daemon is stopped.
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
    stopProcess(daemon_);
}

QDBusConnection SessionBus::connection() const {
    return QDBusConnection(connectionName_);
}

} // namespace harness
