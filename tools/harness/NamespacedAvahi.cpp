/*
 * Finds and runs system programs, reruns the test program in namespaces of its own, and drives an
 * avahi-daemon there on a private bus. The helper programs run to their end in runSystemProgram,
 * while the daemon is a QProcess of its object and lives on between calls. The constructor writes
 * the configuration, mountPrivateFolders has to come before start, and browse wants a daemon that
 * answers.
 */
#include "tools/harness/NamespacedAvahi.h"

#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <unistd.h>

namespace harness {

namespace {

// The daemon runs on `bus` and answers within `timeoutMs`: holding its name is not yet serving.
// The call never starts it.
bool avahiAnswers(const QDBusConnection& bus, int timeoutMs) {
    if (!platform::discovery::avahiRegistered(bus))
        return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("GetState"));
    message.setAutoStartService(false);
    // An error reply and a timeout both give another type than ReplyMessage, so either counts as
    // no answer yet.
    return bus.call(message, QDBus::Block, timeoutMs).type() == QDBusMessage::ReplyMessage;
}

} // namespace

QString systemProgram(const QString& name) {
    const QString inPath = QStandardPaths::findExecutable(name);
    return inPath.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : inPath;
}

int runSystemProgram(const QString& name, const QStringList& args, QString* output,
                     const QProcessEnvironment& environment, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(systemProgram(name), args);
    // Also false when the program never started, as for one that is not installed, whose path is
    // empty: that ends as -1 too.
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished)
        stopProcess(process);
    if (output)
        *output = QString::fromUtf8(process.readAll());
    if (!finished)
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// `missing` is appended to before anything is returned, so it is filled beside a skip reason too.
// An empty answer alone does not prove that namespaces work: with a program missing the trial is
// left out, so the caller has to look at both.
QString namespacesUnavailable(QStringList* missing) {
    for (const char* name : {"avahi-daemon", "avahi-browse", "ip", "unshare", "nsenter", "mount"})
        if (systemProgram(QString::fromLatin1(name)).isEmpty())
            missing->append(QString::fromLatin1(name));
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make a network and a mount namespace for avahi-daemon");
    if (!missing->isEmpty())
        return QString();
    if (runSystemProgram(QStringLiteral("unshare"),
                         {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                          QStringLiteral("--fork"), QStringLiteral("--kill-child"), QStringLiteral("true")}) != 0)
        return QStringLiteral("this machine does not let root make network, mount and process namespaces (unshare)");
    return QString();
}

int runSelfInNamespaces(const QString& filter, const QString& variable, const QString& value, QString* output,
                        int timeoutMs) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, value);
    // --pid holds only for children of unshare, hence --fork; the forked test is then process 1
    // there, and its end takes the rest of that namespace along. --kill-child ends it when unshare
    // itself is ended, as after a timeout.
    return runSystemProgram(QStringLiteral("unshare"),
                            {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--pid"),
                             QStringLiteral("--fork"), QStringLiteral("--mount-proc"), QStringLiteral("--kill-child"),
                             QStringLiteral("--"), QCoreApplication::applicationFilePath(), filter},
                            output, environment, timeoutMs);
}

QString ip(const QStringList& args) {
    QString output;
    if (runSystemProgram(QStringLiteral("ip"), args, &output) == 0)
        return QString();
    return QStringLiteral("ip ") + args.join(QLatin1Char(' ')) + QStringLiteral(": ") + output;
}

QString ipIn(const QString& network, const QStringList& args) {
    QString output;
    // ip is given by its full path because nsenter would look a bare name up in PATH alone.
    if (runSystemProgram(QStringLiteral("nsenter"),
                         QStringList{QStringLiteral("--net=") + network, systemProgram(QStringLiteral("ip"))} + args,
                         &output) == 0)
        return QString();
    return QStringLiteral("ip ") + args.join(QLatin1Char(' ')) + QStringLiteral(" in ") + network +
           QStringLiteral(": ") + output;
}

NamespacedAvahi::NamespacedAvahi(const QString& hostName, const QStringList& interfaces, Protocol protocol) {
    QFile config(dir_.filePath(QStringLiteral("avahi-daemon.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return;
    // Just one of the two protocols gets "yes": IPv4 writes use-ipv4=yes and use-ipv6=no.
    // Interfaces "a0" and "b0" become allow-interfaces=a0,b0. D-Bus has to stay on, since start
    // and browse reach the daemon over it.
    config.write("[server]\n"
                 "host-name=" +
                 hostName.toUtf8() +
                 "\n"
                 "domain-name=local\n"
                 "use-ipv4=" +
                 QByteArray(protocol == Protocol::IPv4 ? "yes" : "no") +
                 "\n"
                 "use-ipv6=" +
                 QByteArray(protocol == Protocol::IPv6 ? "yes" : "no") +
                 "\n"
                 "allow-interfaces=" +
                 interfaces.join(QLatin1Char(',')).toUtf8() +
                 "\n"
                 "enable-dbus=yes\n"
                 "[wide-area]\n"
                 "enable-wide-area=no\n"
                 "[publish]\n"
                 "publish-hinfo=no\n"
                 "publish-workstation=no\n"
                 "[reflector]\n"
                 "enable-reflector=no\n");
}

NamespacedAvahi::~NamespacedAvahi() {
    // Runs before the members go, so the daemon is stopped while its bus and folder still exist.
    stop();
}

QString NamespacedAvahi::mountPrivateFolders() {
    if (!QDir(dir_.path()).mkpath(QStringLiteral("run")) || !QDir(dir_.path()).mkpath(QStringLiteral("services")))
        return QStringLiteral("could not make the daemon's folders in ") + dir_.path();
    // All of /run is covered, not just the daemon's part, so whatever was there is out of sight
    // for later programs in this mount namespace. If the second bind fails, the first stays in
    // place.
    for (const auto& [ours, theirs] : {std::pair{QStringLiteral("run"), QStringLiteral("/run")},
                                       std::pair{QStringLiteral("services"), QStringLiteral("/etc/avahi/services")}}) {
        QString output;
        if (runSystemProgram(QStringLiteral("mount"), {QStringLiteral("--bind"), dir_.filePath(ours), theirs},
                             &output) != 0)
            return QStringLiteral("mount --bind over ") + theirs + QStringLiteral(": ") + output;
    }
    return QString();
}

QProcessEnvironment NamespacedAvahi::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_.address());
    return base;
}

QString NamespacedAvahi::start(int timeoutMs) {
    if (!bus_.isRunning())
        return QStringLiteral("the daemon's bus did not start");
    daemon_.setProcessEnvironment(environment());
    daemon_.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon_.start(systemProgram(QStringLiteral("avahi-daemon")),
                  {QStringLiteral("--file=") + dir_.filePath(QStringLiteral("avahi-daemon.conf")),
                   QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"),
                   QStringLiteral("--no-proc-title")});
    if (!daemon_.waitForStarted(timeoutMs))
        return QStringLiteral("avahi-daemon did not start");
    // Stops waiting as soon as the daemon dies instead of using up `timeoutMs`, so its state is
    // looked at again below to tell the two outcomes apart. One probe may block for 1000 ms, by
    // which the wait can run past `timeoutMs`.
    if (!waitFor([&] { return daemon_.state() != QProcess::Running || avahiAnswers(bus_.connection(), 1000); },
                 timeoutMs))
        return QStringLiteral("avahi-daemon did not answer on its bus");
    if (daemon_.state() != QProcess::Running)
        return QStringLiteral("avahi-daemon ended at start");
    return QString();
}

void NamespacedAvahi::stop() {
    stopProcess(daemon_);
}

QStringList NamespacedAvahi::browse(const QString& type) {
    QString output;
    // -t makes avahi-browse end once it has listed what it found instead of watching on. Its exit
    // status is not looked at: a failed run without resolved lines looks like a type nobody
    // offers.
    runSystemProgram(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), type}, &output, environment());
    return output.split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^=;")));
}

} // namespace harness
