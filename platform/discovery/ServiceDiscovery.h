#pragma once

#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// Service discovery on the local network: publish a service of a type with a TXT record, and browse
// for a type with each service resolved to an address and a port. Where no mDNS daemon runs (and in
// tests), a loopback registry stands in: a folder that every process of this machine sees, which
// publishes on the loopback address only.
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
    // Reports the whole current set of resolved services of `type`, at once and after each change.
    virtual std::unique_ptr<Browse> browse(const QString& type,
                                           std::function<void(const std::vector<ServiceEntry>&)> onResults) = 0;
};

// The loopback registry in `folder` (created, owner-only, when missing).
std::unique_ptr<ServiceDiscovery> makeLoopbackRegistry(const QString& folder);

// The discovery this machine offers: the loopback registry of the paths layer.
std::unique_ptr<ServiceDiscovery> systemServiceDiscovery();

} // namespace platform::discovery
