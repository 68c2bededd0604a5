#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
struct ssl_ctx_st;

// TLS 1.3 authenticated by a pre-shared key alone, on plain TCP sockets of the Qt event loop of the
// thread that makes them: the one cipher suite TLS_AES_128_GCM_SHA256, no certificate on either side,
// no resumption tickets, and no way down to plain text. A peer that does not hold the key never
// completes the handshake, so it never reaches the caller's handlers.
namespace platform::ipc {
class QueuedAcceptor;
}

namespace platform::tls {

// The key and the identity both sides present.
class PskContext {
public:
    static constexpr qsizetype kKeyBytes = 32;
    enum class Role { Server, Client };

    // Nothing when the key is not exactly 32 bytes or the identity is empty: a short or long key is
    // refused here rather than stretched or cut.
    static std::shared_ptr<const PskContext> make(Role role, const QByteArray& identity, const QByteArray& key);

    ~PskContext();
    PskContext(const PskContext&) = delete;
    PskContext& operator=(const PskContext&) = delete;

    Role role() const { return role_; }

private:
    friend class PskConnection;
    struct Private;
    PskContext(Role role, QByteArray identity, QByteArray key);

    Role role_;
    QByteArray identity_;
    QByteArray key_;
    ssl_ctx_st* ctx_ = nullptr;
};

struct ConnectionLimits {
    std::chrono::milliseconds handshakeTimeout{10000};
    // Encrypted bytes waiting for the socket beyond which the peer is dropped.
    qint64 maxQueuedBytes = 1 << 20;
    // The most one wake reads from the socket (at most a TLS record's worth): the rest waits in the
    // kernel, so a fast peer makes us keep no more than that and one record being decrypted.
    qint64 readBufferBytes = 64 * 1024;
};

// One TLS connection over a connected TCP socket. Its handlers run on the socket's thread; a handler
// may close the connection, or destroy it.
class PskConnection {
public:
    enum class CloseReason {
        PeerClosed,      // the peer ended the stream or the socket failed
        HandshakeFailed, // wrong key, wrong identity, no TLS 1.3, or a peer that is not TLS
        HandshakeTimedOut,
        WriteOverflow, // the peer stopped reading and our queue grew past its bound
        Local,         // closed by our side
    };
    using Limits = ConnectionLimits;
    struct Handlers {
        std::function<void()> onReady; // the handshake completed with the key
        // Decrypted bytes, in pieces of any size, readable during the call only: they lie in the
        // connection's own buffer, which the next read reuses.
        std::function<void(QByteArrayView)> onData;
        std::function<void(CloseReason)> onClosed; // once, after which nothing else is called
    };

    // Takes ownership of `socket` (connected, or connecting for a client) and starts the handshake.
    // Once the socket is connected the connection drives its descriptor itself and Qt's socket goes.
    PskConnection(std::shared_ptr<const PskContext> context, QTcpSocket* socket, Handlers handlers, Limits limits = {});
    ~PskConnection();
    PskConnection(const PskConnection&) = delete;
    PskConnection& operator=(const PskConnection&) = delete;

    // Encrypts and queues `plaintext`. False when the connection is not established or closed, or
    // when the peer's queue would pass its bound (the connection is then closed).
    bool write(const QByteArray& plaintext);
    // Sends the close notice and closes. Calls onClosed(Local) unless already closed.
    void close();
    bool isEstablished() const;
    bool isClosed() const;
    // Encrypted bytes queued for the socket.
    qint64 queuedBytes() const;
    QHostAddress peerAddress() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A listening TCP socket whose accepted sockets the caller wraps in server connections. The process's
// I/O thread waits for clients and hands each to the thread that listens, whose event loop then has
// no listening socket to poll while nobody connects.
class PskListener {
public:
    // Called with each accepted socket; the callee owns it (a PskConnection, or deleteLater).
    using AcceptHandler = std::function<void(QTcpSocket* socket)>;

    PskListener();
    ~PskListener();
    PskListener(const PskListener&) = delete;
    PskListener& operator=(const PskListener&) = delete;

    // Listens on `address` (QHostAddress::Any: every interface, IPv6 and IPv4 where the system has
    // both), `port` 0 for one the system picks. The error text when it cannot.
    std::optional<QString> listen(const QHostAddress& address, quint16 port, AcceptHandler onAccept);
    quint16 port() const;
    // The address the socket is bound to ("::" or "0.0.0.0" for every interface).
    QHostAddress address() const;
    bool isListening() const;
    void close();

private:
    std::unique_ptr<ipc::QueuedAcceptor> acceptor_;
    quint16 port_ = 0;
    QHostAddress address_;
};

} // namespace platform::tls
