#pragma once

#include "core/model/SyncLinks.h"
#include "core/sync/CommandChannel.h"
#include "core/sync/LocalSyncFrames.h"
#include "platform/clock/Scheduler.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/log/Logger.h"

#include <QHostAddress>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <optional>

// The local-network transport: a listener that publishes "_brenmoralix._tcp" with this Mac's device
// id in its TXT record and takes TLS connections that hold the user's shared key, and a browser side
// that finds one peer (a given device or any) and sends it commands. Messages are frames of a 4-byte
// big-endian length and a JSON object; one whose "type" is "state_update" is a device's state, any
// other a command, which goes to the remote commands' gate, never straight to the model.
//
// Main queue only: its connections are watched by the main thread's event loop (the listening socket
// by the process's I/O thread, which hands each client over), and the work per frame is small and
// bounded.
//
// What a peer can cost: at most 8 peers that proved the key at once, each with a read buffer and a
// frame of at most 65536 bytes and a bounded queue of bytes to write; a frame length of 0 or above
// 65536 closes that connection. Connections still in their handshake have a budget of their own
// (8, at most 2 from one source, 3 s each). When it is full a newcomer takes the place of one that
// has not proved the key within a second (sooner when its source failed to before), and is refused
// when there is none: a peer with the key proves it in two round trips, so a crowd of sockets held
// open without the key never cuts a handshake that is under way. A source whose connection closed
// without proving the key, or that keeps coming while it is refused, is refused for a while (2 s,
// doubling up to a minute), so a crowd that reopens what was closed is soon left out while the
// user's own Macs get in. A source is one IPv4
// address, one IPv6 address of a host on this Mac's links (every host of a LAN shares its /64), or
// the /64 network of another IPv6 address. A listener that cannot
// start is tried again after 1 s, doubling up to 60 s, so a network change does not end local sync
// until the next start; one that runs keeps accepting through a client that gave up or a moment
// out of descriptors.
//
// An announcement proves nothing: the browser side takes a peer for the device it names only once
// the handshake under the shared key succeeds. It connects to every service that names the device
// at once (the address that proved the key last first, at most 64 at a time), takes the first to
// prove the key and closes the others; an address that failed before that is passed over for a
// while (2 s, doubling up to a minute), under whatever name it is announced next.
namespace devicesync {

class LocalSyncTransport final : public CommandChannel {
public:
    static const QString kServiceType;     // "_brenmoralix._tcp"
    static const QString kDeviceIDTxtKey;  // "deviceID"
    static const QByteArray kPskIdentity;  // "brenmoralix"
    static const QString kStateUpdateType; // "state_update"
    static constexpr int kMaxPeers = 8;
    static constexpr int kMaxHandshakes = 8;
    static constexpr int kMaxHandshakesPerAddress = 2;

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        platform::discovery::ServiceDiscovery* discovery = nullptr;
        // The shared key (CloudKitManager::fetchOrCreateLocalSyncKey); it answers once, on the main queue.
        std::function<void(std::function<void(std::optional<QByteArray>)>)> fetchKey;
        // Receives every command a peer sends.
        RemoteCommands* commands = nullptr;
        // Where the listener listens; by default where the discovery's entries lead (loopback for
        // the loopback registry, every interface for the network's own discovery).
        std::optional<QHostAddress> listenAddress = std::nullopt;
        std::chrono::milliseconds handshakeTimeout{3000};
        qint64 maxQueuedBytesPerPeer = 1 << 20;
    };

    explicit LocalSyncTransport(Collaborators collaborators);
    ~LocalSyncTransport() override;
    LocalSyncTransport(const LocalSyncTransport&) = delete;
    LocalSyncTransport& operator=(const LocalSyncTransport&) = delete;

    // Starts the listener side with this Mac's identity. A second call while it runs only keeps the id.
    void startListening(const QString& localDeviceID);
    // Starts the browser side, looking for `targetDeviceID` or for any peer.
    void startBrowsing(const std::optional<QString>& targetDeviceID);
    // Changes the device the browser side follows; drops the connection to another one.
    void setTargetPeerDeviceID(const std::optional<QString>& targetDeviceID);
    // Closes the listener side at once: the listening socket, its announcement and every peer it
    // took. The browser side keeps its peer; `startListening` opens the listener again.
    void stopListening();
    // Closes both sides; the key and the ids are kept for a later start.
    void stop();

    // Sends a state to every accepted peer: `stateText` is its compact JSON text, as the fleet link
    // writes it once for every nearby transport, none of whose keys comes after "type" (none of the
    // local state's does). The frame is that text with "type":"state_update" written in as its last
    // member, as Qt's writer would place it, once for all peers; true when at least one peer was
    // handed it.
    bool broadcastState(QByteArrayView stateText);
    // Sends a command to the browser side's peer; true only when a connected peer was handed it.
    bool send(const RemoteCommand& command) override;
    // A command's frame: the compact JSON text of its dictionary (localSyncCommandDictionary), byte
    // for byte as Qt writes it, written straight from the command. Nothing when a number is not
    // finite, as there is no dictionary then.
    static std::optional<QByteArray> commandFrame(const RemoteCommand& command);

    bool isConnected() const;
    void setConnectivityHandler(std::function<void(bool)> onChange);
    // A peer's state reaches the handler as a view of the object (its "type" entry among them), for
    // the call only: read where it lies when its text is plain, without a document built only to be
    // read once.
    void setStateHandler(std::function<void(const frames::ObjectView&)> onState);

    // For tests and diagnostics.
    bool isListening() const;
    quint16 listeningPort() const;
    QHostAddress listeningAddress() const;
    // Peers that proved the key, and connections still in their handshake.
    int acceptedPeerCount() const;
    int pendingHandshakeCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace devicesync
