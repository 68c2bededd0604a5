#include "core/sync/LocalSyncTransport.h"

#include "core/contract/DateForms.h"
#include "core/sync/LocalSyncFrames.h"
#include "platform/tls/PskTls.h"

#include <QJsonDocument>
#include <QTcpSocket>

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <map>
#include <numeric>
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
// An announced peer that failed before it proved the key is passed over for this long, doubling with
// each failure up to the longest wait.
constexpr std::chrono::seconds kFirstCandidateWait{2};
constexpr std::chrono::seconds kLongestCandidateWait{60};
// kStateUpdateType as it is written in a frame.
constexpr QByteArrayView kStateUpdateText("state_update");

// One announced service, told apart from another one that carries the same device id.
QString candidateKey(const platform::discovery::ServiceEntry& entry) {
    return entry.name + QLatin1Char('\n') + entry.host + QLatin1Char('\n') + QString::number(entry.port);
}

// One connection of either side with its frame reader.
struct Peer {
    std::unique_ptr<PskConnection> connection;
    frames::Reader reader;
    bool ready = false;
    // Where an accepted connection came from, as its handshake budget counts it.
    QString source;

    bool inHandshake() const { return !ready && !connection->isClosed(); }
    bool authenticated() const { return ready && !connection->isClosed(); }
};

// The source a handshake is counted against: the IPv4 address (also when it reaches an IPv6 socket),
// or the /64 network of an IPv6 address, which one host can fill with addresses of its own.
QString handshakeSource(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(&v6), 8).toHex());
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
    // under the shared key succeeds. One that failed before that waits here while the others are
    // tried, so a forged announcement listed first never keeps this Mac from the real one.
    struct CandidateWait {
        platform::MonotonicTime notBefore;
        platform::Duration wait{};
    };
    std::map<QString, CandidateWait> candidateWaits;
    QString clientCandidate;

    std::list<std::shared_ptr<Peer>> serverPeers;
    std::shared_ptr<Peer> clientPeer;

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
    // handshake costs a slot of a small budget of its own, at most two per source: when the budget is
    // full, the oldest handshake (the one nearest its deadline) makes way for the newcomer, so a
    // crowd of sockets held open without the key delays the user's own Mac by no more than its own
    // handshake takes.
    void accept(const std::shared_ptr<const PskContext>& context, QTcpSocket* socket) {
        checkQueue();
        const QString source = handshakeSource(socket->peerAddress());
        int fromSource = 0;
        std::shared_ptr<Peer> oldestHandshake;
        int handshakes = 0;
        for (const auto& peer : serverPeers) {
            if (!peer->inHandshake())
                continue;
            ++handshakes;
            if (!oldestHandshake)
                oldestHandshake = peer;
            if (peer->source == source)
                ++fromSource;
        }
        if (!context || authenticatedCount() >= kMaxPeers || fromSource >= kMaxHandshakesPerAddress) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (handshakes >= kMaxHandshakes && oldestHandshake)
            oldestHandshake->connection->close();
        auto peer = std::make_shared<Peer>();
        peer->source = source;
        serverPeers.push_back(peer);
        // A listener that keeps serving is a working one: the next failure starts the wait afresh.
        restartDelay = kFirstRestartDelay;
        std::weak_ptr<Peer> weakPeer = peer;
        peer->connection = std::make_unique<PskConnection>(context, socket, handlersFor(weakPeer), limits());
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
            // Several handshakes may finish for the last free place: the later ones are refused.
            if (peer != state->clientPeer && state->authenticatedCount() >= kMaxPeers) {
                peer->connection->close();
                return;
            }
            peer->ready = true;
            // The browser side's peer is the device it claims from here on: said once per connection.
            if (peer == state->clientPeer) {
                const QStringList where = state->clientCandidate.split(QLatin1Char('\n'));
                state->log.info(
                    QStringLiteral("LocalSync: connected to \"%1\" at %2").arg(where.value(0), where.value(1)));
            }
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

    void forget(const std::shared_ptr<Peer>& peer, PskConnection::CloseReason reason) {
        if (peer == clientPeer) {
            if (peer->ready) {
                candidateWaits.erase(clientCandidate);
            } else if (reason != PskConnection::CloseReason::Local) {
                CandidateWait& wait = candidateWaits[clientCandidate];
                wait.wait = wait.wait == platform::Duration{}
                                ? platform::Duration(kFirstCandidateWait)
                                : std::min(wait.wait * 2, platform::Duration(kLongestCandidateWait));
                wait.notBefore = scheduler.monotonicNow() + wait.wait;
            }
            clientPeer.reset();
            clientCandidate.clear();
            setConnected(anyReady());
            scheduleReconnect(kReconnectDelay);
            return;
        }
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

    void handleBrowseResults(const std::vector<platform::discovery::ServiceEntry>& entries) {
        lastBrowseResults = entries;
        // The waits of entries no longer announced go with them.
        std::erase_if(candidateWaits, [&entries](const auto& wait) {
            return std::none_of(entries.begin(), entries.end(),
                                [&wait](const auto& entry) { return candidateKey(entry) == wait.first; });
        });
        if (clientPeer || !psk || pendingReconnect.isValid())
            return;
        const platform::MonotonicTime now = scheduler.monotonicNow();
        std::optional<platform::MonotonicTime> nextChance;
        const auto chosen = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
            if (!entry.txt.contains(kDeviceIDTxtKey))
                return false;
            const QString id = entry.txt.value(kDeviceIDTxtKey);
            // Never this Mac's own listener.
            if (localDeviceID && id == *localDeviceID)
                return false;
            if (targetPeerDeviceID && id != *targetPeerDeviceID)
                return false;
            const auto wait = candidateWaits.find(candidateKey(entry));
            if (wait != candidateWaits.end() && wait->second.notBefore > now) {
                nextChance = std::min(nextChance.value_or(wait->second.notBefore), wait->second.notBefore);
                return false;
            }
            return true;
        });
        if (chosen == entries.end()) {
            if (nextChance)
                scheduleReconnect(*nextChance - now);
            return;
        }
        clientCandidate = candidateKey(*chosen);
        const auto context = PskContext::make(PskContext::Role::Client, kPskIdentity, *psk);
        if (!context)
            return;
        auto* socket = new QTcpSocket;
        socket->connectToHost(chosen->host, chosen->port);
        clientPeer = std::make_shared<Peer>();
        clientPeer->connection =
            std::make_unique<PskConnection>(context, socket, handlersFor(std::weak_ptr<Peer>(clientPeer)), limits());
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
        clientCandidate.clear();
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
