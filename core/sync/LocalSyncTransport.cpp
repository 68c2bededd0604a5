#include "core/sync/LocalSyncTransport.h"

#include "core/contract/DateForms.h"
#include "core/sync/LocalSyncFrames.h"
#include "platform/tls/PskTls.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <map>
#include <numeric>
#include <set>
#include <variant>

namespace devicesync {

const QString LocalSyncTransport::kServiceType = QStringLiteral("_brenmoralix._tcp");
const QString LocalSyncTransport::kDeviceIDTxtKey = QStringLiteral("deviceID");
const QByteArray LocalSyncTransport::kPskIdentity = QByteArrayLiteral("brenmoralix");
const QString LocalSyncTransport::kStateUpdateType = QStringLiteral("state_update");

namespace {

using platform::tls::PskConnection;
using platform::tls::PskContext;

constexpr std::chrono::seconds kFirstRestartDelay{1};
constexpr std::chrono::seconds kLongestRestartDelay{60};
// A browser side that lost its peer looks again after this, so a peer that refuses is not hammered.
constexpr std::chrono::seconds kReconnectDelay{1};
// The most connections the browser side opens at once to the services that announce its peer.
constexpr size_t kMostAttempts = 64;
// kStateUpdateType as it is written in a frame.
constexpr QByteArrayView kStateUpdateText("state_update");

// Where an announced service leads: what the browser side's waits count, whatever names it.
QString endpointOf(const platform::discovery::ServiceEntry& entry) {
    return entry.host + QLatin1Char(' ') + QString::number(entry.port);
}

// Whatever failed before it proved the key (a source of connections, an address the browser side
// went to) is passed over for a while: 2 s, doubling with each failure up to a minute. A success
// forgets it; so does a minute without a failure after its wait ended, and at most 256 are kept,
// those whose wait ends soonest going first. A source that keeps coming while it is refused for
// want of room fails too, every eighth time.
class FailureWaits {
public:
    void refused(const QString& key, platform::MonotonicTime now) {
        if (++waits_[key].refusals < kRefusalsPerFailure)
            return;
        waits_[key].refusals = 0;
        fail(key, now);
    }
    void fail(const QString& key, platform::MonotonicTime now) {
        Wait& wait = waits_[key];
        wait.notBefore = now + std::min(platform::Duration(kFirst) * (1 << std::min(wait.failures, 6)),
                                        platform::Duration(kLongest));
        ++wait.failures;
        if (waits_.size() <= kMost)
            return;
        std::erase_if(waits_, [now](const auto& entry) { return entry.second.notBefore + kLongest <= now; });
        while (waits_.size() > kMost)
            waits_.erase(std::min_element(waits_.begin(), waits_.end(), [](const auto& a, const auto& b) {
                return a.second.notBefore < b.second.notBefore;
            }));
    }
    void clear(const QString& key) { waits_.erase(key); }
    // When `key` may be taken again; nothing when it need not wait.
    std::optional<platform::MonotonicTime> waitingUntil(const QString& key, platform::MonotonicTime now) const {
        const auto wait = waits_.find(key);
        if (wait == waits_.end() || wait->second.notBefore <= now)
            return std::nullopt;
        return wait->second.notBefore;
    }
    int failures(const QString& key) const {
        const auto wait = waits_.find(key);
        return wait == waits_.end() ? 0 : wait->second.failures;
    }

private:
    static constexpr std::chrono::seconds kFirst{2};
    static constexpr std::chrono::seconds kLongest{60};
    static constexpr size_t kMost = 256;
    static constexpr int kRefusalsPerFailure = 8;
    struct Wait {
        int failures = 0;
        int refusals = 0;
        platform::MonotonicTime notBefore;
    };
    std::map<QString, Wait> waits_;
};

// One connection of either side with its frame reader.
struct Peer {
    std::unique_ptr<PskConnection> connection;
    frames::Reader reader;
    bool ready = false;
    // An accepted connection: where it came from, as its handshake budget counts it, and when. The
    // browser side's: the address it goes to (endpointOf), and the service that led there.
    QString source;
    platform::MonotonicTime acceptedAt{};
    QString serviceName;
    QString host;
    // Its handshake proved the key (it may still be refused for want of room).
    bool provedKey = false;
    // Its failure to prove the key was counted against its source already.
    bool counted = false;

    bool inHandshake() const { return !ready && !connection->isClosed(); }
    bool authenticated() const { return ready && !connection->isClosed(); }
};

// A connection that has not proved the key within this may make way for a newcomer: a peer with the
// key sends its whole hello the moment it connects, and the handshake takes two round trips.
constexpr std::chrono::seconds kHandshakeGrace{1};
// How long the interfaces' prefixes are taken as read before they are read again.
constexpr std::chrono::seconds kPrefixesKept{10};

// The IPv6 networks this host's interfaces are on, read again when older than kPrefixesKept.
class OnLinkPrefixes {
public:
    bool contains(const QHostAddress& address, platform::MonotonicTime now) {
        if (!read_ || now - readAt_ >= kPrefixesKept) {
            prefixes_.clear();
            for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces())
                for (const QNetworkAddressEntry& entry : interface.addressEntries())
                    if (entry.ip().protocol() == QAbstractSocket::IPv6Protocol && entry.prefixLength() > 0)
                        prefixes_.emplace_back(entry.ip(), entry.prefixLength());
            read_ = true;
            readAt_ = now;
        }
        return std::any_of(prefixes_.begin(), prefixes_.end(),
                           [&address](const auto& prefix) { return address.isInSubnet(prefix); });
    }

private:
    std::vector<QPair<QHostAddress, int>> prefixes_;
    platform::MonotonicTime readAt_{};
    bool read_ = false;
};

// The source a handshake is counted against: the IPv4 address (also when it reaches an IPv6
// socket), the whole IPv6 address of a host on one of this host's links (link-local, or in the
// prefix of one of its interfaces: every host of a LAN shares its /64), and the /64 network of any
// other IPv6 address, which one distant host can fill with addresses of its own.
QString handshakeSource(const QHostAddress& address, OnLinkPrefixes& onLink, platform::MonotonicTime now) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    if (address.isLoopback() || address.isLinkLocal() || onLink.contains(address, now))
        return address.toString();
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(&v6), 8).toHex()) + QStringLiteral("::/64");
}

} // namespace

struct LocalSyncTransport::State : std::enable_shared_from_this<State> {
    explicit State(Collaborators c) : collaborators(std::move(c)), scheduler(*collaborators.scheduler) {}

    Collaborators collaborators;
    platform::Scheduler& scheduler;
    platform::Logger log{QStringLiteral("LocalSyncTransport")};

    std::optional<QByteArray> psk;
    bool keyRequested = false;
    bool wantListener = false;
    bool wantBrowser = false;
    std::optional<QString> localDeviceID;
    std::optional<QString> targetPeerDeviceID;

    std::unique_ptr<platform::tls::PskListener> listener;
    std::unique_ptr<platform::discovery::Publication> publication;
    std::chrono::seconds restartDelay = kFirstRestartDelay;
    platform::WorkItem pendingRestart;

    std::unique_ptr<platform::discovery::Browse> browse;
    std::vector<platform::discovery::ServiceEntry> lastBrowseResults;
    platform::WorkItem pendingReconnect;
    // Anyone can announce any device id: an entry is only the device it names once the handshake
    // under the shared key succeeds. Every service that names the peer is tried at once (the address
    // that last proved the key first), the first to prove the key is the peer, and an address that
    // failed waits here by its address, whatever name it comes under next, so forged announcements
    // cost the real one no more than its own handshake.
    FailureWaits addressWaits;
    QString lastProvenAddress;
    std::vector<std::shared_ptr<Peer>> attempts;

    std::list<std::shared_ptr<Peer>> serverPeers;
    std::shared_ptr<Peer> clientPeer;
    // Sources whose connections closed without proving the key.
    FailureWaits sourceWaits;
    OnLinkPrefixes onLink;

    bool connected = false;
    std::function<void(bool)> onConnectivityChange;
    std::function<void(const frames::ObjectView&)> onStateReceived;

    void checkQueue() const { Q_ASSERT_X(scheduler.isMainQueue(), "LocalSyncTransport", "used off the main queue"); }

    std::weak_ptr<State> weak() { return weak_from_this(); }

    // The key, once; each side waiting for it starts when it comes.
    void ensureKeyThenStart() {
        if (psk) {
            startSides();
            return;
        }
        if (keyRequested || !collaborators.fetchKey)
            return;
        keyRequested = true;
        collaborators.fetchKey([self = weak()](std::optional<QByteArray> key) {
            const auto state = self.lock();
            if (!state)
                return;
            state->keyRequested = false;
            if (!key || key->size() != PskContext::kKeyBytes) {
                // Without the key nothing listens or connects: there is no plain-text fallback.
                if (state->wantListener)
                    state->log.error(QStringLiteral("LocalSync: no CloudKit PSK — listener disabled (fail-closed)"));
                if (state->wantBrowser)
                    state->log.error(QStringLiteral("LocalSync: no CloudKit PSK — browser disabled (fail-closed)"));
                return;
            }
            state->psk = *key;
            state->startSides();
        });
    }

    void startSides() {
        if (wantListener)
            startListener();
        if (wantBrowser)
            startBrowser();
    }

    void startListener() {
        if (listener || !psk || pendingRestart.isValid())
            return;
        const auto context = PskContext::make(PskContext::Role::Server, kPskIdentity, *psk);
        auto made = std::make_unique<platform::tls::PskListener>();
        const auto error = made->listen(listenAddress(), 0, [self = weak(), context](QTcpSocket* socket) {
            if (const auto state = self.lock())
                state->accept(context, socket);
            else
                socket->deleteLater();
        });
        if (error) {
            log.error(QStringLiteral("LocalSync: failed to start listener: %1").arg(*error));
            scheduleListenerRestart();
            return;
        }
        listener = std::move(made);
        publish();
        log.info(QStringLiteral("LocalSync: listening as %1").arg(kServiceType));
    }

    QHostAddress listenAddress() const {
        if (collaborators.listenAddress)
            return *collaborators.listenAddress;
        return collaborators.discovery ? collaborators.discovery->listenAddress()
                                       : QHostAddress(QHostAddress::LocalHost);
    }

    void publish() {
        QMap<QString, QString> txt;
        if (localDeviceID)
            txt.insert(kDeviceIDTxtKey, *localDeviceID);
        QString error;
        publication = collaborators.discovery
                          ? collaborators.discovery->publish(kServiceType, listener->port(), txt, &error)
                          : nullptr;
        if (!publication)
            log.error(QStringLiteral("LocalSync: could not publish %1: %2").arg(kServiceType, error));
    }

    void closeListener() {
        publication.reset();
        listener.reset();
    }

    void scheduleListenerRestart() {
        const auto delay = restartDelay;
        restartDelay = std::min(restartDelay * 2, kLongestRestartDelay);
        pendingRestart = scheduler.postAfter(delay, [self = weak()] {
            const auto state = self.lock();
            if (!state)
                return;
            state->pendingRestart = {};
            if (state->wantListener)
                state->startListener();
        });
    }

    // Only peers that proved the key count against the cap of peers. A connection still in its
    // handshake costs a slot of a small budget of its own, at most two per source. When the budget is
    // full a newcomer takes the place of a connection that has not proved the key in its grace
    // (kHandshakeGrace), or sooner if its source failed to prove it before, and is refused when there
    // is none: a handshake that is under way is never cut short for a crowd without the key. A
    // source whose connection closed without proving the key, or that keeps coming while it is
    // refused, waits a while before it is taken again, so a crowd that reopens what was closed soon
    // has nothing to take places with.
    void accept(const std::shared_ptr<const PskContext>& context, QTcpSocket* socket) {
        checkQueue();
        const platform::MonotonicTime now = scheduler.monotonicNow();
        const QString source = handshakeSource(socket->peerAddress(), onLink, now);
        const auto refuse = [socket] {
            socket->abort();
            socket->deleteLater();
        };
        if (!context || authenticatedCount() >= kMaxPeers || sourceWaits.waitingUntil(source, now))
            return refuse();
        int fromSource = 0;
        int handshakes = 0;
        // The place to take: that of the source that failed most often (the oldest of its), else
        // the oldest out of its grace.
        std::shared_ptr<Peer> outOfGrace;
        std::shared_ptr<Peer> failedBefore;
        int mostFailures = 0;
        for (const auto& peer : serverPeers) {
            if (!peer->inHandshake())
                continue;
            ++handshakes;
            if (peer->source == source)
                ++fromSource;
            if (const int failures = sourceWaits.failures(peer->source); failures > mostFailures) {
                mostFailures = failures;
                failedBefore = peer;
            }
            if (!outOfGrace && now - peer->acceptedAt >= kHandshakeGrace)
                outOfGrace = peer;
        }
        if (fromSource >= kMaxHandshakesPerAddress) {
            sourceWaits.refused(source, now);
            return refuse();
        }
        if (handshakes >= kMaxHandshakes) {
            const auto victim = failedBefore ? failedBefore : outOfGrace;
            if (!victim) {
                sourceWaits.refused(source, now);
                return refuse();
            }
            countFailure(*victim, now);
            victim->connection->close();
        }
        auto peer = std::make_shared<Peer>();
        peer->source = source;
        peer->acceptedAt = now;
        serverPeers.push_back(peer);
        // A listener that keeps serving is a working one: the next failure starts the wait afresh.
        restartDelay = kFirstRestartDelay;
        std::weak_ptr<Peer> weakPeer = peer;
        peer->connection = std::make_unique<PskConnection>(context, socket, handlersFor(weakPeer), limits());
    }

    // An accepted connection closed, or is closed, without proving the key: its source waits.
    void countFailure(Peer& peer, platform::MonotonicTime now) {
        if (peer.counted || peer.provedKey)
            return;
        peer.counted = true;
        sourceWaits.fail(peer.source, now);
    }

    int authenticatedCount() const {
        return int(
            std::count_if(serverPeers.begin(), serverPeers.end(), [](const auto& p) { return p->authenticated(); }));
    }

    platform::tls::ConnectionLimits limits() const {
        platform::tls::ConnectionLimits result;
        result.handshakeTimeout = collaborators.handshakeTimeout;
        result.maxQueuedBytes = collaborators.maxQueuedBytesPerPeer;
        return result;
    }

    PskConnection::Handlers handlersFor(const std::weak_ptr<Peer>& weakPeer) {
        PskConnection::Handlers handlers;
        handlers.onReady = [self = weak(), weakPeer] {
            const auto state = self.lock();
            const auto peer = weakPeer.lock();
            if (!state || !peer)
                return;
            peer->provedKey = true;
            if (std::find(state->attempts.begin(), state->attempts.end(), peer) != state->attempts.end()) {
                state->choose(peer);
                return;
            }
            state->sourceWaits.clear(peer->source);
            // Several handshakes may finish for the last free place: the later ones are refused.
            if (state->authenticatedCount() >= kMaxPeers) {
                peer->connection->close();
                return;
            }
            peer->ready = true;
            state->setConnected(true);
        };
        handlers.onData = [self = weak(), weakPeer](QByteArrayView bytes) {
            const auto state = self.lock();
            const auto peer = weakPeer.lock();
            if (state && peer)
                state->receive(*peer, bytes);
        };
        handlers.onClosed = [self = weak(), weakPeer](PskConnection::CloseReason reason) {
            const auto state = self.lock();
            const auto peer = weakPeer.lock();
            if (state && peer)
                state->scheduler.post([self = state->weak(), peer, reason] {
                    // Destroyed outside the connection's own handler.
                    if (const auto later = self.lock())
                        later->forget(peer, reason);
                });
        };
        return handlers;
    }

    void receive(Peer& peer, QByteArrayView bytes) {
        const bool intact = peer.reader.take(bytes, [this, &peer](QByteArrayView body) {
            if (!peer.connection->isClosed())
                deliver(body);
        });
        if (!intact)
            peer.connection->close();
    }

    void deliver(QByteArrayView body) {
        // A message, a command or a state, is read where it lies when its text is plain, without a
        // document built only to be read once; anything else goes to Qt's parser.
        if (const auto members = frames::readPlainMembers(body)) {
            const auto type =
                std::find_if(members->begin(), members->end(), [](const auto& member) { return member.key == "type"; });
            if (type != members->end() && type->kind == frames::PlainMember::Kind::Text &&
                type->text == kStateUpdateText) {
                if (onStateReceived)
                    onStateReceived(frames::ObjectView(*members));
            } else {
                apply(frames::ObjectView(*members));
            }
            return;
        }
        QJsonParseError error{};
        // Parsed where it lies: the document keeps none of these bytes.
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromRawData(body.data(), body.size()), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return;
        const QJsonObject message = document.object();
        if (message.value(QStringLiteral("type")) == kStateUpdateType) {
            if (onStateReceived)
                onStateReceived(frames::ObjectView(message));
            return;
        }
        apply(frames::ObjectView(message));
    }

    // A command's fields are read from the object where it lies, each value made only for a key
    // the command has.
    void apply(const frames::ObjectView& command) {
        if (collaborators.commands)
            collaborators.commands->apply(SharedBatteryState::fromLocalSyncCommandMembers(command),
                                          Source::LocalNetwork);
    }

    // The first of the browser side's connections to prove the key is its peer; the others close.
    void choose(const std::shared_ptr<Peer>& peer) {
        std::erase(attempts, peer);
        for (const auto& other : std::exchange(attempts, {}))
            other->connection->close();
        clientPeer = peer;
        peer->ready = true;
        addressWaits.clear(peer->source);
        lastProvenAddress = peer->source;
        // The peer is the device it claims from here on: said once per connection.
        log.info(QStringLiteral("LocalSync: connected to \"%1\" at %2").arg(peer->serviceName, peer->host));
        setConnected(true);
    }

    void forget(const std::shared_ptr<Peer>& peer, PskConnection::CloseReason reason) {
        if (peer == clientPeer) {
            clientPeer.reset();
            setConnected(anyReady());
            scheduleReconnect(kReconnectDelay);
            return;
        }
        if (const auto attempt = std::find(attempts.begin(), attempts.end(), peer); attempt != attempts.end()) {
            attempts.erase(attempt);
            if (reason != PskConnection::CloseReason::Local)
                addressWaits.fail(peer->source, scheduler.monotonicNow());
            if (attempts.empty())
                scheduleReconnect(kReconnectDelay);
            return;
        }
        // One closed in its handshake counts against its source, unless the listener was closed first.
        if (std::find(serverPeers.begin(), serverPeers.end(), peer) != serverPeers.end() && !peer->ready)
            countFailure(*peer, scheduler.monotonicNow());
        serverPeers.remove(peer);
        setConnected(anyReady());
    }

    bool anyReady() const {
        return (clientPeer && clientPeer->ready) ||
               std::any_of(serverPeers.begin(), serverPeers.end(), [](const auto& p) { return p->ready; });
    }

    void setConnected(bool value) {
        if (value == connected)
            return;
        connected = value;
        if (onConnectivityChange)
            scheduler.post([self = weak(), value] {
                if (const auto state = self.lock(); state && state->onConnectivityChange)
                    state->onConnectivityChange(value);
            });
    }

    void startBrowser() {
        if (browse || !collaborators.discovery)
            return;
        browse = collaborators.discovery->browse(
            kServiceType, [self = weak()](const std::vector<platform::discovery::ServiceEntry>& entries) {
                if (const auto state = self.lock())
                    state->handleBrowseResults(entries);
            });
        log.info(QStringLiteral("LocalSync: browsing for %1").arg(kServiceType));
    }

    // Opens a connection to every service that may be the peer and is not tried already, as long as
    // none proved the key.
    void handleBrowseResults(const std::vector<platform::discovery::ServiceEntry>& entries) {
        lastBrowseResults = entries;
        if (clientPeer || !psk || pendingReconnect.isValid())
            return;
        const platform::MonotonicTime now = scheduler.monotonicNow();
        std::optional<platform::MonotonicTime> nextChance;
        std::set<QString> addresses;
        for (const auto& attempt : attempts)
            addresses.insert(attempt->source);
        std::vector<const platform::discovery::ServiceEntry*> chosen;
        for (const auto& entry : entries) {
            if (!entry.txt.contains(kDeviceIDTxtKey))
                continue;
            const QString id = entry.txt.value(kDeviceIDTxtKey);
            // Never this Mac's own listener.
            if ((localDeviceID && id == *localDeviceID) || (targetPeerDeviceID && id != *targetPeerDeviceID))
                continue;
            const QString address = endpointOf(entry);
            if (addresses.count(address))
                continue;
            if (const auto until = addressWaits.waitingUntil(address, now)) {
                nextChance = std::min(nextChance.value_or(*until), *until);
                continue;
            }
            addresses.insert(address);
            chosen.push_back(&entry);
        }
        std::stable_partition(chosen.begin(), chosen.end(),
                              [this](const auto* entry) { return endpointOf(*entry) == lastProvenAddress; });
        const auto context = chosen.empty() ? nullptr : PskContext::make(PskContext::Role::Client, kPskIdentity, *psk);
        if (!context) {
            if (attempts.empty() && nextChance)
                scheduleReconnect(*nextChance - now);
            return;
        }
        for (const auto* entry : chosen) {
            if (attempts.size() >= kMostAttempts)
                break;
            auto* socket = new QTcpSocket;
            socket->connectToHost(entry->host, entry->port);
            auto attempt = std::make_shared<Peer>();
            attempt->source = endpointOf(*entry);
            attempt->serviceName = entry->name;
            attempt->host = entry->host;
            attempts.push_back(attempt);
            attempt->connection =
                std::make_unique<PskConnection>(context, socket, handlersFor(std::weak_ptr<Peer>(attempt)), limits());
        }
    }

    void scheduleReconnect(platform::Duration delay) {
        if (!browse || pendingReconnect.isValid())
            return;
        pendingReconnect = scheduler.postAfter(delay, [self = weak()] {
            const auto state = self.lock();
            if (!state)
                return;
            state->pendingReconnect = {};
            state->handleBrowseResults(state->lastBrowseResults);
        });
    }

    void dropClient() {
        for (const auto& attempt : std::exchange(attempts, {}))
            attempt->connection->close();
        if (clientPeer) {
            const auto peer = std::move(clientPeer);
            peer->connection->close();
        }
    }
};

LocalSyncTransport::LocalSyncTransport(Collaborators collaborators)
    : state_(std::make_shared<State>(std::move(collaborators))) {}

LocalSyncTransport::~LocalSyncTransport() {
    state_->pendingRestart.cancel();
    state_->pendingReconnect.cancel();
}

void LocalSyncTransport::startListening(const QString& localDeviceID) {
    state_->checkQueue();
    state_->localDeviceID = localDeviceID;
    state_->wantListener = true;
    state_->ensureKeyThenStart();
}

void LocalSyncTransport::startBrowsing(const std::optional<QString>& targetDeviceID) {
    state_->checkQueue();
    state_->targetPeerDeviceID = targetDeviceID;
    state_->wantBrowser = true;
    state_->ensureKeyThenStart();
}

void LocalSyncTransport::setTargetPeerDeviceID(const std::optional<QString>& targetDeviceID) {
    State& s = *state_;
    s.checkQueue();
    if (s.targetPeerDeviceID == targetDeviceID)
        return;
    s.targetPeerDeviceID = targetDeviceID;
    s.dropClient();
    s.setConnected(s.anyReady());
    if (s.browse)
        s.handleBrowseResults(s.lastBrowseResults);
}

void LocalSyncTransport::stopListening() {
    State& s = *state_;
    s.checkQueue();
    s.wantListener = false;
    s.pendingRestart.cancel();
    s.pendingRestart = {};
    s.closeListener();
    for (const auto& peer : std::list<std::shared_ptr<Peer>>(s.serverPeers))
        peer->connection->close();
    s.serverPeers.clear();
    s.setConnected(s.anyReady());
}

void LocalSyncTransport::stop() {
    State& s = *state_;
    s.checkQueue();
    s.wantListener = s.wantBrowser = false;
    s.pendingRestart.cancel();
    s.pendingRestart = {};
    s.pendingReconnect.cancel();
    s.pendingReconnect = {};
    s.closeListener();
    s.browse.reset();
    s.dropClient();
    for (const auto& peer : std::list<std::shared_ptr<Peer>>(s.serverPeers))
        peer->connection->close();
    s.serverPeers.clear();
    s.setConnected(false);
}

bool LocalSyncTransport::broadcastState(QByteArrayView stateText) {
    State& s = *state_;
    s.checkQueue();
    // Most of the time no peer is connected: nothing to frame.
    if (std::none_of(s.serverPeers.begin(), s.serverPeers.end(), [](const auto& peer) { return peer->ready; }))
        return false;
    // Framed once, the text as it was written with its type after it, not read or written again; the
    // same bytes go to every peer. A peer that fails here is forgotten only on the queue's next
    // turn, so the list holds still meanwhile.
    const auto frame = frames::encode(stateText, {QStringLiteral("type"), kStateUpdateType});
    if (!frame)
        return false;
    bool handedOver = false;
    for (const auto& peer : s.serverPeers) {
        if (peer->ready && peer->connection->write(*frame))
            handedOver = true;
    }
    return handedOver;
}

bool LocalSyncTransport::send(const RemoteCommand& command) {
    State& s = *state_;
    s.checkQueue();
    if (!s.clientPeer || !s.clientPeer->ready)
        return false;
    const auto frame = commandFrame(command);
    return frame && s.clientPeer->connection->write(*frame);
}

namespace {

// A request's member, as commandFrame writes it.
using RequestField = std::variant<const double*, const bool*, const contract::dates::Date*,
                                  const std::optional<double>*, const std::optional<bool>*,
                                  const std::optional<QString>*, const std::optional<contract::dates::Date>*>;
// More than the request has: it has one member per row of the table that a request carries.
constexpr size_t kMostRequestFields = 32;

// The request's keys, and their order in the text: Qt keeps an object's keys in the order of their
// UTF-16 units, which for these ASCII keys is the order of their bytes. Read off the table once.
struct RequestKeys {
    std::vector<QByteArray> keys; // in the table's order
    std::vector<size_t> inTextOrder;
};

const RequestKeys& requestKeys() {
    static const RequestKeys order = [] {
        RequestKeys o;
        RemoteCommand any;
        contract::shared::forEachRequestField(
            [&o](const QString& key, const auto&) { o.keys.push_back(key.toLatin1()); }, any);
        if (o.keys.size() > kMostRequestFields)
            qFatal("a request has more members than a command frame has room for");
        o.inTextOrder.resize(o.keys.size());
        std::iota(o.inTextOrder.begin(), o.inTextOrder.end(), size_t(0));
        std::sort(o.inTextOrder.begin(), o.inTextOrder.end(),
                  [&o](size_t a, size_t b) { return o.keys[a] < o.keys[b]; });
        return o;
    }();
    return order;
}

// One member's value, as the dictionary holds it: dates as seconds since 1970. False for a number
// that is not finite; a member that is not given is left out.
bool writeMember(frames::ObjectWriter& out, QLatin1StringView key, double value) {
    if (!std::isfinite(value))
        return false;
    out.number(key, value);
    return true;
}
bool writeMember(frames::ObjectWriter& out, QLatin1StringView key, bool value) {
    out.flag(key, value);
    return true;
}
bool writeMember(frames::ObjectWriter& out, QLatin1StringView key, contract::dates::Date value) {
    return writeMember(out, key, contract::dates::secondsSince1970(value));
}
bool writeMember(frames::ObjectWriter& out, QLatin1StringView key, const QString& value) {
    out.text(key, value);
    return true;
}
template <class T> bool writeMember(frames::ObjectWriter& out, QLatin1StringView key, const std::optional<T>& value) {
    return !value || writeMember(out, key, *value);
}

} // namespace

std::optional<QByteArray> LocalSyncTransport::commandFrame(const RemoteCommand& command) {
    // The members are gathered in the table's order and written in the text's, so that a row
    // added to the table is written without anything here being told of it.
    const RequestKeys& order = requestKeys();
    std::array<RequestField, kMostRequestFields> fields;
    size_t count = 0;
    contract::shared::forEachRequestField([&](const QString&, const auto& member) { fields[count++] = &member; },
                                          command);
    frames::FrameWriter out;
    for (const size_t i : order.inTextOrder) {
        const QLatin1StringView key(order.keys[i]);
        if (!std::visit([&](const auto* member) { return writeMember(out, key, *member); }, fields[i]))
            return std::nullopt;
    }
    return std::move(out).finish();
}

bool LocalSyncTransport::isConnected() const {
    return state_->connected;
}

void LocalSyncTransport::setConnectivityHandler(std::function<void(bool)> onChange) {
    state_->onConnectivityChange = std::move(onChange);
}

void LocalSyncTransport::setStateHandler(std::function<void(const frames::ObjectView&)> onState) {
    state_->onStateReceived = std::move(onState);
}

bool LocalSyncTransport::isListening() const {
    return state_->listener && state_->listener->isListening();
}

quint16 LocalSyncTransport::listeningPort() const {
    return state_->listener ? state_->listener->port() : 0;
}

QHostAddress LocalSyncTransport::listeningAddress() const {
    return state_->listener ? state_->listener->address() : QHostAddress();
}

int LocalSyncTransport::acceptedPeerCount() const {
    return state_->authenticatedCount();
}

int LocalSyncTransport::pendingHandshakeCount() const {
    return int(std::count_if(state_->serverPeers.begin(), state_->serverPeers.end(),
                             [](const auto& peer) { return peer->inHandshake(); }));
}

} // namespace devicesync
