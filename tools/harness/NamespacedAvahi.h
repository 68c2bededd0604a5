#pragma once

#include "tools/harness/SessionBus.h"

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Debian's real avahi-daemon for tests that run in network and mount namespaces of their own: the
// daemon keeps its pid file and socket in /run/avahi-daemon and reads /etc/avahi/services, which
// in such a mount namespace become folders of the test; its bus is a private bus the test starts,
// standing in for the system bus.
namespace harness {

// A system program by name: root's PATH may lack /usr/sbin. Empty when it is not installed.
QString systemProgram(const QString& name);
// Runs a system program to its end (killed after `timeoutMs`); its exit status, -1 when it did not
// end normally. `output` gets its merged output.
int runSystemProgram(const QString& name, const QStringList& args, QString* output = nullptr,
                     const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                     int timeoutMs = 60000);
// Why this process cannot make the namespaces (network, mount, process) such a test runs in, for a
// skip; empty when it can. avahi-daemon gives its runtime folder to its own user, which a user
// namespace of ours cannot map: the namespaces need root. A missing program is no reason to skip:
// it is named in `missing`.
QString namespacesUnavailable(QStringList* missing);
// This test program again, running the tests `filter` ("--gtest_filter=...") names with `variable`
// set to `value`, in network, mount and process namespaces of its own (with the process folder of
// the last): whatever it starts ends with it. Its exit status as runSystemProgram's.
int runSelfInNamespaces(const QString& filter, const QString& variable, const QString& value, QString* output,
                        int timeoutMs);
// `ip` with `args`, for a test's ASSERT: empty on success, else the command and what it said.
QString ip(const QStringList& args);
// The same in the network namespace at `network` (a path of the process folder).
QString ipIn(const QString& network, const QStringList& args);

class NamespacedAvahi {
public:
    enum class Protocol { IPv4, IPv6 };
    // The daemon publishes this host under `hostName` on `interfaces` alone, over `protocol` only.
    NamespacedAvahi(const QString& hostName, const QStringList& interfaces, Protocol protocol = Protocol::IPv4);
    ~NamespacedAvahi();
    NamespacedAvahi(const NamespacedAvahi&) = delete;
    NamespacedAvahi& operator=(const NamespacedAvahi&) = delete;

    // Binds the daemon's runtime folder and its folder of static services to folders of this
    // object: only in a mount namespace of the test's own. Empty on success, else why not.
    QString mountPrivateFolders();
    // Starts the daemon and waits until it answers on the bus. Empty on success, else why not.
    QString start(int timeoutMs = 60000);
    void stop();

    bool busIsRunning() const { return bus_.isRunning(); }
    QDBusConnection bus() const { return bus_.connection(); }
    // The environment of a program that should find this daemon on its system bus.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // avahi-browse's resolved lines for `type`: "=;iface;proto;name;type;domain;host;address;port;txt".
    QStringList browse(const QString& type);

private:
    QTemporaryDir dir_;
    SessionBus bus_;
    QProcess daemon_;
};

} // namespace harness
