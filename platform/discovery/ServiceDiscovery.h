#pragma once

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QDBusConnection;

// Service discovery on the local network: publish a service of a type with a TXT record, and browse
// for a type with each service resolved to an address and a port. Where Avahi's daemon answers on the
// system bus that is the desktop's own mDNS; elsewhere (and under the simulated Mac, whose tests
// must stay on this machine) a loopback registry stands in: a folder that every process of this
// machine sees, which publishes on the loopback address only.
namespace platform::discovery {

// One service found, resolved.
struct ServiceEntry {
    QString name; // the instance name, unique per type
    QString type; // "_name._tcp"
    QString host; // an address to connect to
    quint16 port = 0;
    QMap<QString, QString> txt;

    bool operator==(const ServiceEntry&) const = default;
};

// A published service; destroying it withdraws the service.
class Publication {
public:
    virtual ~Publication() = default;
};

// A running browse; destroying it stops the browse and its reports.
class Browse {
public:
    virtual ~Browse() = default;
};

// Thread: create it and call it on one thread with a Qt event loop; the reports come on that thread.
class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;

    // Publishes `type` on `port` with `txt`, under an instance name this Mac picks. Nothing when it
    // cannot, with the reason in `error`.
    virtual std::unique_ptr<Publication> publish(const QString& type, quint16 port, const QMap<QString, QString>& txt,
                                                 QString* error) = 0;
    // Where a service published here can be reached from: a listener for it listens on this address
    // and no wider.
    virtual QHostAddress listenAddress() const = 0;
    // Reports the whole current set of resolved services of `type`, at once and after each change.
    virtual std::unique_ptr<Browse> browse(const QString& type,
                                           std::function<void(const std::vector<ServiceEntry>&)> onResults) = 0;
};

// The loopback registry in `folder` (created, owner-only, when missing).
std::unique_ptr<ServiceDiscovery> makeLoopbackRegistry(const QString& folder);

// Avahi over `bus` (the system bus, or a test's own). It follows the daemon: what was published or
// browsed while the daemon was away is published or browsed once it is back.
std::unique_ptr<ServiceDiscovery> makeAvahiDiscovery(const QDBusConnection& bus);
// True when Avahi's daemon holds its name on `bus`: the bus answers, not the daemon, so a daemon
// that hangs holds nobody up. Never starts it.
bool avahiRegistered(const QDBusConnection& bus);

// What Avahi hands over from the network, checked: a resolved service (the arguments of a resolver's
// "Found" signal) that is out of bounds gives nothing, and TXT entries that break the rules are
// passed over.
std::optional<ServiceEntry> entryFromAvahi(const QString& browsedType, const QList<QVariant>& foundArguments);
QMap<QString, QString> txtFromAvahi(const QList<QByteArray>& entries);
// The instance name this Mac publishes under: "Brenmoralix on " and the host's name, within the 63
// bytes of a DNS label and never cut inside a character.
QString avahiInstanceName(const QString& hostName);

// Avahi over `bus` when its daemon holds its name there, else the loopback registry in
// `loopbackFolder`. Asks only the bus, without waiting on the daemon.
std::unique_ptr<ServiceDiscovery> serviceDiscoveryOn(const QDBusConnection& bus, const QString& loopbackFolder);
// The discovery this machine offers: under the simulated Mac, or with BRX_DISCOVERY_DIR set, the
// loopback registry of the paths layer; else Avahi when its daemon is on the system bus, and the
// loopback registry when it is not. BRX_DISCOVERY=avahi asks for Avahi in every case (a test whose
// simulated Macs each have a network namespace and an Avahi daemon of their own).
std::unique_ptr<ServiceDiscovery> systemServiceDiscovery();

} // namespace platform::discovery
