#include "platform/tls/PskTls.h"

#include "platform/ipc/QueuedAcceptor.h"

#include <QTcpSocket>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace platform::tls {

namespace {

// TLS_AES_128_GCM_SHA256 by its number on the wire.
constexpr unsigned char kCipherSuite[2] = {0x13, 0x01};
constexpr char kCipherSuiteName[] = "TLS_AES_128_GCM_SHA256";

int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

// The session that stands for the key: OpenSSL takes an external pre-shared key of TLS 1.3 as a
// session whose master key is the key, bound to one cipher suite.
struct PskContext::Private {
    static const PskContext* of(SSL* ssl) {
        return static_cast<const PskContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
    }

    static SSL_SESSION* keySession(SSL* ssl, const PskContext& context) {
        const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kCipherSuite);
        if (!cipher)
            return nullptr;
        SSL_SESSION* session = SSL_SESSION_new();
        if (!session)
            return nullptr;
        if (!SSL_SESSION_set1_master_key(session, reinterpret_cast<const unsigned char*>(context.key_.constData()),
                                         size_t(context.key_.size())) ||
            !SSL_SESSION_set_cipher(session, cipher) || !SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION)) {
            SSL_SESSION_free(session);
            return nullptr;
        }
        return session;
    }

    // Server: the key for the identity the client names; none for any other identity, which leaves
    // the server nothing to authenticate with, so the handshake fails.
    static int findSession(SSL* ssl, const unsigned char* identity, size_t length, SSL_SESSION** session) {
        *session = nullptr;
        const PskContext* context = of(ssl);
        if (!context)
            return 0;
        const QByteArray offered(reinterpret_cast<const char*>(identity), qsizetype(length));
        if (offered != context->identity_)
            return 1;
        *session = keySession(ssl, *context);
        return *session ? 1 : 0;
    }

    // Client: offers the key under the identity; after a retry request for another hash, nothing.
    static int useSession(SSL* ssl, const EVP_MD* md, const unsigned char** identity, size_t* length,
                          SSL_SESSION** session) {
        *session = nullptr;
        const PskContext* context = of(ssl);
        if (!context)
            return 0;
        SSL_SESSION* made = keySession(ssl, *context);
        if (!made)
            return 0;
        if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(made))) {
            SSL_SESSION_free(made);
            return 1;
        }
        *identity = reinterpret_cast<const unsigned char*>(context->identity_.constData());
        *length = size_t(context->identity_.size());
        *session = made;
        return 1;
    }
};

PskContext::PskContext(Role role, QByteArray identity, QByteArray key)
    : role_(role), identity_(std::move(identity)), key_(std::move(key)) {}

PskContext::~PskContext() {
    SSL_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), size_t(key_.size()));
}

std::shared_ptr<const PskContext> PskContext::make(Role role, const QByteArray& identity, const QByteArray& key) {
    if (key.size() != kKeyBytes || identity.isEmpty())
        return nullptr;
    std::shared_ptr<PskContext> context(new PskContext(role, identity, key));
    SSL_CTX* ctx = SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return nullptr;
    context->ctx_ = ctx;
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
        !SSL_CTX_set_ciphersuites(ctx, kCipherSuiteName) || !SSL_CTX_set_ex_data(ctx, contextIndex(), context.get()))
        return nullptr;
    // Each connection proves the key afresh: no tickets to resume with.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // An idle peer keeps no record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (role == Role::Server) {
        SSL_CTX_set_psk_find_session_callback(ctx, &Private::findSession);
    } else {
        SSL_CTX_set_psk_use_session_callback(ctx, &Private::useSession);
        // With no trust anchors, a server that answers with a certificate instead of the key fails.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return context;
}

struct PskConnection::State {
    std::shared_ptr<const PskContext> context;
    QTcpSocket* socket = nullptr;
    Handlers handlers;
    Limits limits;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr; // owned by ssl
    BIO* outgoing = nullptr; // owned by ssl
    QTimer handshakeTimer;
    bool established = false;
    bool closed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    ~State() {
        *alive = false;
        if (socket) {
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
        }
        SSL_free(ssl);
    }

    // Moves what OpenSSL wrote to the socket. False when the peer's queue passed its bound.
    bool flush() {
        char buffer[16 * 1024];
        while (BIO_ctrl_pending(outgoing) > 0) {
            const int n = BIO_read(outgoing, buffer, int(sizeof buffer));
            if (n <= 0)
                break;
            const qint64 sent = sendDirectly(buffer, n);
            if (sent < n)
                socket->write(buffer + sent, n - sent);
        }
        // Out now rather than on the loop's next turn: an answer waits for these bytes.
        if (socket->bytesToWrite() > 0)
            socket->flush();
        return socket->bytesToWrite() <= limits.maxQueuedBytes;
    }

    // With nothing queued, bytes go straight to the connected socket: Qt's buffered write would
    // switch its write notifier on and off again for each frame, and each switch wakes the event
    // loop once more. What the socket does not take now, or any error, is left to Qt's write.
    qint64 sendDirectly(const char* bytes, int size) {
        if (socket->bytesToWrite() > 0 || socket->state() != QAbstractSocket::ConnectedState)
            return 0;
        const qintptr fd = socket->socketDescriptor();
        if (fd < 0)
            return 0;
        const ssize_t sent = ::send(int(fd), bytes, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent > 0 ? qint64(sent) : 0;
    }

    void finish(CloseReason reason) {
        if (closed)
            return;
        closed = true;
        handshakeTimer.stop();
        if (reason == CloseReason::Local && established) {
            SSL_shutdown(ssl);
            flush();
            socket->disconnectFromHost();
        } else if (reason == CloseReason::HandshakeFailed) {
            // The alert that says why goes out before the socket closes.
            flush();
            socket->disconnectFromHost();
        } else {
            socket->abort();
        }
        ERR_clear_error();
        if (handlers.onClosed)
            handlers.onClosed(reason);
    }

    void handshake() {
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) {
            // Only the key may have authenticated the peer: never a certificate, never a
            // handshake without the key.
            if (!SSL_session_reused(ssl)) {
                finish(CloseReason::HandshakeFailed);
                return;
            }
            established = true;
            handshakeTimer.stop();
            if (!flush()) {
                finish(CloseReason::WriteOverflow);
                return;
            }
            const auto token = alive;
            if (handlers.onReady)
                handlers.onReady();
            if (!*token || closed)
                return;
            readPlaintext();
            return;
        }
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!flush())
                finish(CloseReason::WriteOverflow);
            return;
        }
        finish(CloseReason::HandshakeFailed);
    }

    void readPlaintext() {
        char buffer[16 * 1024];
        const auto token = alive;
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl, buffer, int(sizeof buffer));
            if (n > 0) {
                if (handlers.onData)
                    handlers.onData(QByteArray(buffer, n));
                if (!*token || closed)
                    return;
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!flush())
                    finish(CloseReason::WriteOverflow);
                return;
            }
            finish(CloseReason::PeerClosed);
            return;
        }
    }

    void onReadable() {
        if (closed)
            return;
        const QByteArray bytes = socket->readAll();
        if (!bytes.isEmpty() && BIO_write(incoming, bytes.constData(), int(bytes.size())) != int(bytes.size())) {
            finish(CloseReason::PeerClosed);
            return;
        }
        if (!established)
            handshake();
        else
            readPlaintext();
    }
};

PskConnection::PskConnection(std::shared_ptr<const PskContext> context, QTcpSocket* socket, Handlers handlers,
                             Limits limits)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.context = std::move(context);
    s.socket = socket;
    s.handlers = std::move(handlers);
    s.limits = limits;
    s.ssl = s.context ? SSL_new(s.context->ctx_) : nullptr;
    s.incoming = BIO_new(BIO_s_mem());
    s.outgoing = BIO_new(BIO_s_mem());
    socket->setReadBufferSize(limits.readBufferBytes);
    // Small messages that wait for an answer: each goes out at once, not held back to be joined.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!s.ssl || !s.incoming || !s.outgoing) {
        BIO_free(s.incoming);
        BIO_free(s.outgoing);
        s.incoming = s.outgoing = nullptr;
        s.closed = true;
        socket->abort();
        return;
    }
    BIO_set_mem_eof_return(s.incoming, -1);
    SSL_set_bio(s.ssl, s.incoming, s.outgoing);
    if (s.context->role() == PskContext::Role::Server)
        SSL_set_accept_state(s.ssl);
    else
        SSL_set_connect_state(s.ssl);

    State* state = &s;
    s.handshakeTimer.setSingleShot(true);
    QObject::connect(&s.handshakeTimer, &QTimer::timeout, socket,
                     [state] { state->finish(CloseReason::HandshakeTimedOut); });
    s.handshakeTimer.start(limits.handshakeTimeout);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [state] { state->onReadable(); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [state] {
        // What arrived with the end of the stream is still read.
        const auto token = state->alive;
        state->onReadable();
        if (*token)
            state->finish(state->established ? CloseReason::PeerClosed : CloseReason::HandshakeFailed);
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [state](QAbstractSocket::SocketError) {
        if (state->socket->state() != QAbstractSocket::ConnectedState)
            state->finish(state->established ? CloseReason::PeerClosed : CloseReason::HandshakeFailed);
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [state](qint64) {
        if (!state->closed && state->socket->bytesToWrite() > state->limits.maxQueuedBytes)
            state->finish(CloseReason::WriteOverflow);
    });
    if (socket->state() == QAbstractSocket::ConnectedState) {
        if (s.context->role() == PskContext::Role::Client)
            s.handshake();
        else if (socket->bytesAvailable() > 0)
            s.onReadable();
    } else {
        QObject::connect(socket, &QTcpSocket::connected, socket, [state] {
            state->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (state->context->role() == PskContext::Role::Client)
                state->handshake();
        });
    }
}

PskConnection::~PskConnection() = default;

bool PskConnection::write(const QByteArray& plaintext) {
    State& s = *state_;
    if (s.closed || !s.established)
        return false;
    ERR_clear_error();
    if (!plaintext.isEmpty() && SSL_write(s.ssl, plaintext.constData(), int(plaintext.size())) <= 0) {
        s.finish(CloseReason::PeerClosed);
        return false;
    }
    if (!s.flush()) {
        s.finish(CloseReason::WriteOverflow);
        return false;
    }
    return true;
}

void PskConnection::close() {
    state_->finish(CloseReason::Local);
}

bool PskConnection::isEstablished() const {
    return state_->established && !state_->closed;
}

bool PskConnection::isClosed() const {
    return state_->closed;
}

qint64 PskConnection::queuedBytes() const {
    return state_->socket ? state_->socket->bytesToWrite() : 0;
}

QHostAddress PskConnection::peerAddress() const {
    return state_->socket ? state_->socket->peerAddress() : QHostAddress();
}

PskListener::PskListener() = default;

PskListener::~PskListener() {
    close();
}

namespace {

// A listening, non-blocking TCP socket of `family` on `address`, or -1 with the reason in `error`.
int listeningSocket(int family, const sockaddr* address, socklen_t length, QString* error) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    const int no = 0;
    // Any address of IPv6 takes IPv4 clients too; a port left by a listener that ended is taken
    // at once, as every server does.
    if (fd < 0 || (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 || ::bind(fd, address, length) != 0 ||
        ::listen(fd, 50) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The address and port the socket is bound to.
std::pair<QHostAddress, quint16> boundAddress(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return {QHostAddress(), 0};
    QHostAddress address(reinterpret_cast<const sockaddr*>(&bound));
    return {address, ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                       : reinterpret_cast<const sockaddr_in&>(bound).sin_port)};
}

} // namespace

std::optional<QString> PskListener::listen(const QHostAddress& address, quint16 port, AcceptHandler onAccept) {
    close();
    const bool anyAddress = address == QHostAddress(QHostAddress::Any);
    QString error;
    int fd = -1;
    if (anyAddress || address.protocol() == QAbstractSocket::IPv6Protocol) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        if (!anyAddress) {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in6.sin6_addr, &bytes, sizeof in6.sin6_addr);
        }
        fd = listeningSocket(AF_INET6, reinterpret_cast<const sockaddr*>(&in6), sizeof in6, &error);
    }
    // IPv4 alone: asked for, or every interface where the system has no IPv6.
    if (fd < 0 && (anyAddress || address.protocol() == QAbstractSocket::IPv4Protocol)) {
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        in4.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : address.toIPv4Address());
        fd = listeningSocket(AF_INET, reinterpret_cast<const sockaddr*>(&in4), sizeof in4, &error);
    }
    if (fd < 0)
        return error.isEmpty() ? QStringLiteral("%1 is no address to listen on").arg(address.toString()) : error;
    std::tie(address_, port_) = boundAddress(fd);
    acceptor_ = std::make_unique<ipc::QueuedAcceptor>(fd, [onAccept = std::move(onAccept)](int client) {
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(client)) {
            ::close(client);
            delete socket;
            return;
        }
        onAccept(socket);
    });
    return std::nullopt;
}

quint16 PskListener::port() const {
    return acceptor_ ? port_ : 0;
}

QHostAddress PskListener::address() const {
    return acceptor_ ? address_ : QHostAddress();
}

bool PskListener::isListening() const {
    return acceptor_ != nullptr;
}

void PskListener::close() {
    acceptor_.reset();
    port_ = 0;
    address_.clear();
}

} // namespace platform::tls
