#include "platform/discovery/ServiceDiscovery.h"

#include "platform/log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

// Avahi over its D-Bus interface. The daemon owns every object we make (an entry group per
// publication, a service browser per browse) and forgets them all when it goes away; so each
// publication and browse keeps what it asked for and asks again when the daemon comes back. A browser
// is made with the "Prepare" call and started only once we listen to its signals, so no early result
// is lost; each service it reports is resolved with one call, asked again while it gets no answer.
//
// Everything a browse reports was read from the network by the daemon: names, TXT entries, addresses
// and ports are checked and bounded here, and a browse follows at most kMaxServices services.

namespace platform::discovery {

namespace {

const QString kAvahiService = QStringLiteral("org.freedesktop.Avahi");
const QString kServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");
const QString kServer2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString kGroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
const QString kBrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString kCollisionError = QStringLiteral("org.freedesktop.Avahi.CollisionError");

constexpr int kInterfaceUnspecified = -1;
constexpr int kProtocolUnspecified = -1;
constexpr int kCallTimeoutMs = 10000;
constexpr int kRetryFirstMs = 1000;
constexpr int kRetryMaxMs = 60000;

// The daemon's own states (avahi-common/defs.h).
constexpr int kServerRegistering = 1;
constexpr int kServerRunning = 2;
constexpr int kServerCollision = 3;
constexpr int kGroupEstablished = 2;
constexpr int kGroupCollision = 3;
constexpr int kGroupFailure = 4;

// Bounds of what the network may hand us. A DNS label holds 63 bytes and a TXT string 255; a browse
// that follows more services than this is being flooded, not used.
constexpr int kMaxServices = 64;
constexpr int kMaxLabelBytes = 63;
constexpr int kMaxHostBytes = 255;
constexpr int kMaxTxtEntries = 64;
constexpr int kMaxTxtEntryBytes = 255;
constexpr int kMaxTxtKeyBytes = 64;

const Logger& log() {
    static const Logger logger(QStringLiteral("ServiceDiscovery"));
    return logger;
}

bool hasControlCharacters(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// A TXT key is printable US-ASCII without '=' (RFC 6763 section 6.4).
bool validTxtKey(const QByteArray& key) {
    return !key.isEmpty() && key.size() <= kMaxTxtKeyBytes &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '='; });
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

// Reads a TXT record as Avahi hands it over: one byte string per entry, "key=value" or a bare key.
// Entries that break the rules are passed over; the first of two equal keys counts (RFC 6763).
QString avahiInstanceName(const QString& hostName) {
    const QString name = QStringLiteral("Brenmoralix on %1").arg(hostName.isEmpty() ? QStringLiteral("Mac") : hostName);
    QString cut = name;
    // Whole characters only: a label cut inside one would not be valid UTF-8.
    while (cut.toUtf8().size() > kMaxLabelBytes)
        cut.chop(cut.size() >= 2 && cut.at(cut.size() - 1).isLowSurrogate() ? 2 : 1);
    return cut;
}

QMap<QString, QString> txtFromAvahi(const QList<QByteArray>& entries) {
    QMap<QString, QString> txt;
    for (const QByteArray& entry : entries.mid(0, kMaxTxtEntries)) {
        if (entry.isEmpty() || entry.size() > kMaxTxtEntryBytes)
            continue;
        const qsizetype equals = entry.indexOf('=');
        const QByteArray key = equals < 0 ? entry : entry.left(equals);
        if (!validTxtKey(key))
            continue;
        const auto value = strictUtf8(equals < 0 ? QByteArray() : entry.mid(equals + 1));
        if (!value || hasControlCharacters(*value))
            continue;
        const QString name = QString::fromLatin1(key);
        // Keys compare without regard to case.
        const bool seen = std::any_of(txt.keyBegin(), txt.keyEnd(),
                                      [&](const QString& k) { return k.compare(name, Qt::CaseInsensitive) == 0; });
        if (!seen)
            txt.insert(name, *value);
    }
    return txt;
}

// The entry a resolver's "Found" signal describes, or nothing when any of it is out of bounds.
std::optional<ServiceEntry> entryFromAvahi(const QString& browsedType, const QList<QVariant>& args) {
    // interface, protocol, name, type, domain, host, aprotocol, address, port, txt, flags
    if (args.size() != 11)
        return std::nullopt;
    const int interfaceIndex = args[0].toInt();
    const QString name = args[2].toString();
    const QString type = args[3].toString();
    const QString host = args[5].toString();
    const QString addressText = args[7].toString();
    const uint port = args[8].toUInt();
    if (type != browsedType || name.isEmpty() || name.toUtf8().size() > kMaxLabelBytes || hasControlCharacters(name) ||
        host.toUtf8().size() > kMaxHostBytes || port == 0 || port > 65535)
        return std::nullopt;
    QHostAddress address;
    if (addressText.size() > 64 || !address.setAddress(addressText) || address.isNull() || address.isMulticast() ||
        address.isBroadcast() || address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6))
        return std::nullopt;
    // A link-local IPv6 address names a host only together with the interface it was seen on.
    if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal() && address.scopeId().isEmpty()) {
        const QString interfaceName = QNetworkInterface::interfaceNameFromIndex(interfaceIndex);
        if (interfaceName.isEmpty())
            return std::nullopt;
        address.setScopeId(interfaceName);
    }
    QList<QByteArray> txtEntries;
    if (args[9].userType() == qMetaTypeId<QDBusArgument>())
        args[9].value<QDBusArgument>() >> txtEntries;
    else
        txtEntries = args[9].value<QList<QByteArray>>();
    ServiceEntry entry;
    entry.name = name;
    entry.type = type;
    entry.host = address.toString();
    entry.port = quint16(port);
    entry.txt = txtFromAvahi(txtEntries);
    return entry;
}

namespace {

// What the daemon's coming and going means to one publication or browse.
class DaemonClient {
public:
    virtual ~DaemonClient() = default;
    virtual void daemonAppeared() = 0;
    virtual void daemonVanished() = 0;
    virtual void serverRunning() {}
    virtual void serverLostItsNames() {}
};

// The bus and the daemon's presence on it, shared by the discovery and everything it made, so that
// either may go first.
class AvahiLink final : public QObject {
    Q_OBJECT
public:
    explicit AvahiLink(QDBusConnection bus)
        : bus_(std::move(bus)), watcher_(kAvahiService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
        // TXT records travel as "aay".
        qDBusRegisterMetaType<QList<QByteArray>>();
        connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                    if (!oldOwner.isEmpty())
                        vanished();
                    if (!newOwner.isEmpty())
                        appeared();
                });
        bus_.connect(kAvahiService, QStringLiteral("/"), kServerInterface, QStringLiteral("StateChanged"), this,
                     SLOT(onServerStateChanged(int, QString)));
        if (bus_.interface() && bus_.interface()->isServiceRegistered(kAvahiService))
            appeared();
    }

    ~AvahiLink() override {
        bus_.disconnect(kAvahiService, QStringLiteral("/"), kServerInterface, QStringLiteral("StateChanged"), this,
                        SLOT(onServerStateChanged(int, QString)));
    }

    bool daemonUp() const { return up_; }
    bool serverRunning() const { return up_ && serverState_ == kServerRunning; }
    // Counts the daemon's comings and goings: a reply from an earlier daemon names objects that no
    // longer exist.
    quint64 generation() const { return generation_; }

    void add(DaemonClient* client) { clients_.insert(client); }
    void remove(DaemonClient* client) { clients_.erase(client); }

    // Calls `method` on an object of the daemon; `done` gets the reply on this thread, unless `context`
    // was destroyed or the daemon went away meanwhile.
    void call(QObject* context, const QString& path, const QString& interface, const QString& method,
              const QVariantList& args, std::function<void(const QDBusMessage&)> done) {
        QDBusMessage message = QDBusMessage::createMethodCall(kAvahiService, path, interface, method);
        message.setArguments(args);
        if (!done) {
            message.setAutoStartService(false);
            bus_.send(message);
            return;
        }
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), context);
        connect(watcher, &QDBusPendingCallWatcher::finished, context,
                [this, generation = generation_, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    if (generation == generation_ && up_)
                        done(finished->reply());
                });
    }

    // Hands every signal of `members` from the daemon's object at `path` to `handler`.
    void listen(const QString& path, const QString& interface, const QStringList& members,
                std::function<void(const QDBusMessage&)> handler) {
        handlers_[path] = std::move(handler);
        for (const QString& member : members)
            bus_.connect(kAvahiService, path, interface, member, this, SLOT(onObjectSignal(QDBusMessage)));
        listened_[path] = {interface, members};
    }

    // `path` is taken by value: it may be the very key this erases.
    void stopListening(QString path) {
        const auto it = listened_.find(path);
        if (it == listened_.end())
            return;
        for (const QString& member : it->second.second)
            bus_.disconnect(kAvahiService, path, it->second.first, member, this, SLOT(onObjectSignal(QDBusMessage)));
        listened_.erase(it);
        handlers_.erase(path);
    }

private slots:
    void onObjectSignal(const QDBusMessage& message) {
        const auto it = handlers_.find(message.path());
        if (it != handlers_.end()) {
            const auto handler = it->second; // the handler may stop listening
            handler(message);
        }
    }

    void onServerStateChanged(int state, const QString&) {
        if (!up_)
            return;
        serverState_ = state;
        forEachClient([state](DaemonClient& client) {
            if (state == kServerRunning)
                client.serverRunning();
            else if (state == kServerRegistering || state == kServerCollision)
                client.serverLostItsNames();
        });
    }

private:
    void appeared() {
        up_ = true;
        serverState_ = 0;
        ++generation_;
        // The daemon answers its state; publishing waits for it to run.
        call(this, QStringLiteral("/"), kServerInterface, QStringLiteral("GetState"), {},
             [this](const QDBusMessage& reply) {
                 if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                     onServerStateChanged(reply.arguments().constFirst().toInt(), {});
                 else
                     log().info(QStringLiteral("Avahi's daemon does not answer (%1); publishing waits until it runs")
                                    .arg(reply.errorMessage()));
             });
        forEachClient([](DaemonClient& client) { client.daemonAppeared(); });
    }

    void vanished() {
        if (!up_)
            return;
        log().info(QStringLiteral("Avahi's daemon left the bus; publishing and browsing resume when it is back"));
        up_ = false;
        serverState_ = 0;
        ++generation_;
        while (!listened_.empty())
            stopListening(listened_.begin()->first);
        forEachClient([](DaemonClient& client) { client.daemonVanished(); });
    }

    // A client may remove itself, or another, while it is told.
    void forEachClient(const std::function<void(DaemonClient&)>& tell) {
        const std::set<DaemonClient*> snapshot = clients_;
        for (DaemonClient* client : snapshot)
            if (clients_.count(client))
                tell(*client);
    }

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    bool up_ = false;
    int serverState_ = 0;
    quint64 generation_ = 0;
    std::set<DaemonClient*> clients_;
    std::map<QString, std::function<void(const QDBusMessage&)>> handlers_;
    std::map<QString, std::pair<QString, QStringList>> listened_;
};

bool failed(const QDBusMessage& reply) {
    return reply.type() != QDBusMessage::ReplyMessage;
}

QString objectPath(const QDBusMessage& reply) {
    if (reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusObjectPath>().path();
}

class AvahiPublication final : public QObject, public Publication, private DaemonClient {
public:
    AvahiPublication(std::shared_ptr<AvahiLink> link, QString type, quint16 port, QList<QByteArray> txt)
        : link_(std::move(link)), type_(std::move(type)), port_(port), txt_(std::move(txt)) {
        link_->add(this);
        if (link_->daemonUp())
            daemonAppeared();
    }

    ~AvahiPublication() override {
        link_->remove(this);
        freeGroup();
    }

private:
    void daemonAppeared() override {
        groupPath_.clear();
        committed_ = false;
        creating_ = false;
        if (link_->serverRunning())
            serverRunning();
    }

    void daemonVanished() override {
        groupPath_.clear();
        committed_ = false;
        creating_ = false;
    }

    void serverRunning() override {
        if (name_.isEmpty())
            return askHostName();
        if (groupPath_.isEmpty())
            return createGroup();
        if (!committed_)
            addAndCommit();
    }

    // The host's name changed under a collision: the records go and come back once it runs again.
    void serverLostItsNames() override {
        if (groupPath_.isEmpty() || !committed_)
            return;
        committed_ = false;
        link_->call(this, groupPath_, kGroupInterface, QStringLiteral("Reset"), {}, nullptr);
    }

    // The service is named after the host, as the desktop names its other services.
    void askHostName() {
        if (creating_)
            return;
        creating_ = true;
        link_->call(this, QStringLiteral("/"), kServerInterface, QStringLiteral("GetHostName"), {},
                    [this](const QDBusMessage& reply) {
                        creating_ = false;
                        const QString host = failed(reply) || reply.arguments().isEmpty()
                                                 ? QString()
                                                 : reply.arguments().constFirst().toString();
                        name_ = avahiInstanceName(host);
                        if (link_->serverRunning())
                            serverRunning();
                    });
    }

    void createGroup() {
        if (creating_)
            return;
        creating_ = true;
        link_->call(this, QStringLiteral("/"), kServerInterface, QStringLiteral("EntryGroupNew"), {},
                    [this](const QDBusMessage& reply) {
                        creating_ = false;
                        groupPath_ = failed(reply) ? QString() : objectPath(reply);
                        if (groupPath_.isEmpty()) {
                            log().error(QStringLiteral("Avahi refused an entry group: %1").arg(reply.errorMessage()));
                            return;
                        }
                        link_->listen(groupPath_, kGroupInterface, {QStringLiteral("StateChanged")},
                                      [this](const QDBusMessage& message) { groupStateChanged(message); });
                        addAndCommit();
                    });
    }

    void addAndCommit() {
        const QVariantList args{
            kInterfaceUnspecified,      kProtocolUnspecified,     0u, name_, type_, QString(), QString(),
            QVariant::fromValue(port_), QVariant::fromValue(txt_)};
        link_->call(
            this, groupPath_, kGroupInterface, QStringLiteral("AddService"), args, [this](const QDBusMessage& reply) {
                if (reply.errorName() == kCollisionError)
                    return rename();
                if (failed(reply)) {
                    log().error(QStringLiteral("Avahi refused the service %1: %2").arg(name_, reply.errorMessage()));
                    return;
                }
                committed_ = true;
                link_->call(
                    this, groupPath_, kGroupInterface, QStringLiteral("Commit"), {},
                    [this](const QDBusMessage& committed) {
                        if (failed(committed))
                            log().error(
                                QStringLiteral("Avahi did not publish %1: %2").arg(name_, committed.errorMessage()));
                    });
            });
    }

    void groupStateChanged(const QDBusMessage& message) {
        const int state = message.arguments().value(0).toInt();
        if (state == kGroupEstablished)
            log().info(QStringLiteral("Published %1 as \"%2\"").arg(type_, name_));
        else if (state == kGroupCollision)
            rename();
        else if (state == kGroupFailure)
            log().error(
                QStringLiteral("Avahi could not publish %1: %2").arg(name_, message.arguments().value(1).toString()));
    }

    // Another host holds the name: take the one Avahi offers ("Name #2") and publish again.
    void rename() {
        committed_ = false;
        link_->call(this, QStringLiteral("/"), kServerInterface, QStringLiteral("GetAlternativeServiceName"), {name_},
                    [this](const QDBusMessage& reply) {
                        const QString alternative = failed(reply) ? QString() : reply.arguments().value(0).toString();
                        if (alternative.isEmpty() || alternative == name_) {
                            log().error(QStringLiteral("No other name for the service %1").arg(name_));
                            return;
                        }
                        log().info(
                            QStringLiteral("The name \"%1\" is taken; publishing as \"%2\"").arg(name_, alternative));
                        name_ = alternative;
                        link_->call(this, groupPath_, kGroupInterface, QStringLiteral("Reset"), {},
                                    [this](const QDBusMessage&) { addAndCommit(); });
                    });
    }

    void freeGroup() {
        if (groupPath_.isEmpty())
            return;
        link_->stopListening(groupPath_);
        if (link_->daemonUp())
            link_->call(this, groupPath_, kGroupInterface, QStringLiteral("Free"), {}, nullptr);
        groupPath_.clear();
    }

    std::shared_ptr<AvahiLink> link_;
    QString type_;
    quint16 port_;
    QList<QByteArray> txt_;
    QString name_;
    QString groupPath_;
    bool creating_ = false;
    bool committed_ = false;
};

class AvahiBrowse final : public QObject, public Browse, private DaemonClient {
public:
    AvahiBrowse(std::shared_ptr<AvahiLink> link, QString type,
                std::function<void(const std::vector<ServiceEntry>&)> onResults)
        : link_(std::move(link)), type_(std::move(type)), onResults_(std::move(onResults)) {
        link_->add(this);
        if (link_->daemonUp())
            daemonAppeared();
        // The first report says what is known now, as the interface promises.
        QTimer::singleShot(0, this, [this] { report(); });
    }

    ~AvahiBrowse() override {
        link_->remove(this);
        freeObject(browserPath_, kBrowserInterface);
    }

private:
    // One service as the daemon sees it: on one interface, over one protocol.
    using ItemKey = std::tuple<int, int, QString, QString>; // interface, protocol, name, domain
    struct Item {
        bool resolving = false;
        std::optional<ServiceEntry> entry;
        int failures = 0;
    };

    void daemonAppeared() override {
        forgetAll();
        creating_ = true;
        const QVariantList args{kInterfaceUnspecified, kProtocolUnspecified, type_, QString(), 0u};
        link_->call(
            this, QStringLiteral("/"), kServer2Interface, QStringLiteral("ServiceBrowserPrepare"), args,
            [this](const QDBusMessage& reply) {
                creating_ = false;
                browserPath_ = failed(reply) ? QString() : objectPath(reply);
                if (browserPath_.isEmpty()) {
                    log().error(QStringLiteral("Avahi refused to browse for %1: %2").arg(type_, reply.errorMessage()));
                    return;
                }
                link_->listen(browserPath_, kBrowserInterface,
                              {QStringLiteral("ItemNew"), QStringLiteral("ItemRemove"), QStringLiteral("Failure")},
                              [this](const QDBusMessage& message) { browserSignal(message); });
                link_->call(this, browserPath_, kBrowserInterface, QStringLiteral("Start"), {}, nullptr);
            });
    }

    void daemonVanished() override {
        creating_ = false;
        forgetAll();
        report();
    }

    void forgetAll() {
        browserPath_.clear();
        items_.clear();
    }

    static std::optional<ItemKey> itemKey(const QDBusMessage& message, const QString& type) {
        // interface, protocol, name, type, domain, flags
        const QList<QVariant> args = message.arguments();
        if (args.size() != 6 || args[3].toString() != type)
            return std::nullopt;
        const QString name = args[2].toString();
        const QString domain = args[4].toString();
        if (name.isEmpty() || name.toUtf8().size() > kMaxLabelBytes || domain.toUtf8().size() > kMaxHostBytes)
            return std::nullopt;
        return ItemKey{args[0].toInt(), args[1].toInt(), name, domain};
    }

    void browserSignal(const QDBusMessage& message) {
        if (message.member() == QStringLiteral("Failure")) {
            log().error(QStringLiteral("Avahi stopped browsing for %1: %2")
                            .arg(type_, message.arguments().value(0).toString()));
            return;
        }
        const auto key = itemKey(message, type_);
        if (!key)
            return;
        if (message.member() == QStringLiteral("ItemNew"))
            itemAppeared(*key);
        else if (message.member() == QStringLiteral("ItemRemove"))
            itemRemoved(*key);
    }

    void itemAppeared(const ItemKey& key) {
        if (items_.count(key))
            return;
        if (int(items_.size()) >= kMaxServices) {
            if (!warnedFull_)
                log().error(QStringLiteral("More than %1 services of %2 on the network; the others are passed over")
                                .arg(kMaxServices)
                                .arg(type_));
            warnedFull_ = true;
            return;
        }
        items_[key] = Item{};
        resolve(key);
    }

    // One answer per service: what it offers does not change while it is published, and a call
    // has no signals to miss.
    void resolve(const ItemKey& key) {
        const auto& [interfaceIndex, protocol, name, domain] = key;
        const QVariantList args{interfaceIndex, protocol, name, type_, domain, kProtocolUnspecified, 0u};
        items_[key].resolving = true;
        link_->call(this, QStringLiteral("/"), kServerInterface, QStringLiteral("ResolveService"), args,
                    [this, key](const QDBusMessage& reply) { resolved(key, reply); });
    }

    void resolved(const ItemKey& key, const QDBusMessage& reply) {
        const auto it = items_.find(key);
        if (it == items_.end())
            return;
        it->second.resolving = false;
        if (!failed(reply)) {
            it->second.entry = entryFromAvahi(type_, reply.arguments());
            report();
            return;
        }
        // No answer in time (as while a service is still being announced): the service is still
        // there, so it is asked again later, less often each time.
        const int delayMs = std::min(kRetryMaxMs, kRetryFirstMs << std::min(it->second.failures++, 6));
        QTimer::singleShot(delayMs, this, [this, key] {
            const auto item = items_.find(key);
            if (item != items_.end() && !item->second.resolving && !item->second.entry && link_->daemonUp())
                resolve(key);
        });
    }

    void itemRemoved(const ItemKey& key) {
        const auto it = items_.find(key);
        if (it == items_.end())
            return;
        items_.erase(it);
        if (int(items_.size()) < kMaxServices)
            warnedFull_ = false;
        report();
    }

    // One entry per instance name: the same service seen on two interfaces or over both protocols
    // is one service.
    void report() {
        std::vector<ServiceEntry> found;
        std::set<QString> names;
        for (const auto& [key, item] : items_)
            if (item.entry && names.insert(item.entry->name).second)
                found.push_back(*item.entry);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        if (reported_ && found == last_)
            return;
        reported_ = true;
        last_ = found;
        onResults_(found);
    }

    void freeObject(const QString& path, const QString& interface) {
        if (path.isEmpty())
            return;
        link_->stopListening(path);
        if (link_->daemonUp())
            link_->call(this, path, interface, QStringLiteral("Free"), {}, nullptr);
    }

    std::shared_ptr<AvahiLink> link_;
    QString type_;
    std::function<void(const std::vector<ServiceEntry>&)> onResults_;
    QString browserPath_;
    bool creating_ = false;
    bool warnedFull_ = false;
    std::map<ItemKey, Item> items_;
    std::vector<ServiceEntry> last_;
    bool reported_ = false;
};

// "_name._tcp" or "_name._udp", as DNS-SD names service types.
bool validServiceType(const QString& type) {
    static const QRegularExpression pattern(QStringLiteral("^_[A-Za-z0-9-]{1,15}\\._(tcp|udp)$"));
    return pattern.match(type).hasMatch();
}

class AvahiDiscovery final : public ServiceDiscovery {
public:
    explicit AvahiDiscovery(QDBusConnection bus) : link_(std::make_shared<AvahiLink>(std::move(bus))) {}

    std::unique_ptr<Publication> publish(const QString& type, quint16 port, const QMap<QString, QString>& txt,
                                         QString* error) override {
        const auto refuse = [error](const QString& reason) -> std::unique_ptr<Publication> {
            if (error)
                *error = reason;
            return nullptr;
        };
        if (!validServiceType(type))
            return refuse(QStringLiteral("not a service type: %1").arg(type));
        if (port == 0)
            return refuse(QStringLiteral("no port to publish"));
        QList<QByteArray> entries;
        for (auto it = txt.begin(); it != txt.end(); ++it) {
            const QByteArray entry = it.key().toUtf8() + '=' + it.value().toUtf8();
            if (!validTxtKey(it.key().toUtf8()) || entry.size() > kMaxTxtEntryBytes)
                return refuse(QStringLiteral("the TXT entry %1 does not fit a TXT record").arg(it.key()));
            entries.append(entry);
        }
        if (entries.size() > kMaxTxtEntries)
            return refuse(QStringLiteral("too many TXT entries"));
        return std::make_unique<AvahiPublication>(link_, type, port, std::move(entries));
    }

    // The daemon publishes on every interface it serves, each with that interface's addresses.
    QHostAddress listenAddress() const override { return QHostAddress(QHostAddress::Any); }

    std::unique_ptr<Browse> browse(const QString& type,
                                   std::function<void(const std::vector<ServiceEntry>&)> onResults) override {
        return std::make_unique<AvahiBrowse>(link_, type, std::move(onResults));
    }

private:
    std::shared_ptr<AvahiLink> link_;
};

} // namespace

bool avahiRegistered(const QDBusConnection& bus) {
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kAvahiService);
}

std::unique_ptr<ServiceDiscovery> makeAvahiDiscovery(const QDBusConnection& bus) {
    return std::make_unique<AvahiDiscovery>(bus);
}

} // namespace platform::discovery

#include "AvahiDiscovery.moc"
