#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

namespace harness {

// For the servers a test starts for itself: the first line a freshly started program prints (its
// display number, its bus address), empty when none came within `timeoutMs`; and a bounded stop:
// SIGTERM, then SIGKILL when the program has not ended within `graceMs`.
QString firstLineOf(QProcess& process, int timeoutMs);
void stopProcess(QProcess& process, int graceMs = 5000);

// A private session bus (dbus-daemon) that starts no server on demand: only what the test runs
// itself answers on it. `isRunning()` is false when it could not start.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isRunning() const { return !address_.isEmpty(); }
    QString address() const { return address_; }
    // This process's connection to the bus.
    QDBusConnection connection() const;

private:
    QProcess daemon_;
    QString address_;
    QString connectionName_;
};

} // namespace harness
