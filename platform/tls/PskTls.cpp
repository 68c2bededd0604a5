#include "platform/tls/PskTls.h"

#include "platform/ipc/QueuedAcceptor.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

namespace {

// One TLS record's worth of ciphertext, the most one wake reads from a socket: what a fast peer
// makes a connection keep stays at one record in the TLS layer, the rest waits in the kernel.
constexpr int kReadChunk = 16 * 1024 + 512;
// Decrypted bytes per read of the TLS layer: one record's plaintext.
constexpr int kPlaintextChunk = 16 * 1024;

// The buffers every connection of a thread reads through: nothing a connection keeps between two
// wakes, and no allocation for each frame. A handler gets a copy of the bytes, so one that reads
// another connection meanwhile overwrites nothing it holds.
char* readScratch() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    return buffer.get();
}

char* plaintextScratch() {
    thread_local std::unique_ptr<char[]> buffer(new char[kPlaintextChunk]);
    return buffer.get();
}

// Empties this thread's error queue before a call whose failure SSL_get_error reads, as it must be;
// clearing walks every slot of the queue, so it is done only when something is queued.
void clearErrors() {
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

} // namespace

// The connection drives its socket's descriptor itself, with a notifier for reading and one for
// writing that is on only while bytes wait: each wake is one read of the socket into the TLS
// layer, each frame one write of the socket, with no socket layer's buffers or signals between.
// A client's socket is Qt's only while it connects (for its name lookup and its connect).
struct PskConnection::State {
    enum class Flush { Done, Overflow, Failed };

    std::shared_ptr<const PskContext> context;
    Handlers handlers;
    Limits limits;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr; // owned by ssl
    BIO* outgoing = nullptr; // owned by ssl
    QTcpSocket* connecting = nullptr;
    int fd = -1;
    QHostAddress peer;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    // Encrypted bytes the socket did not take yet.
    QByteArray queued;
    QTimer handshakeTimer;
    bool established = false;
    bool closed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    ~State() {
        *alive = false;
        dropConnectingSocket();
        closeDescriptor();
        SSL_free(ssl);
    }

    void dropConnectingSocket() {
        if (!connecting)
            return;
        connecting->disconnect();
        connecting->abort();
        connecting->deleteLater();
        connecting = nullptr;
    }

    void closeDescriptor() {
        // The notifiers let go of their descriptor before it closes; they go once the event that
        // may be running through one of them has returned.
        for (auto* notifier : {&readable, &writable}) {
            if (*notifier) {
                (*notifier)->setEnabled(false);
                notifier->release()->deleteLater();
            }
        }
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The connected socket becomes this connection's own descriptor; Qt's socket lets go of its copy.
    bool takeOver(QTcpSocket* socket) {
        peer = socket->peerAddress();
        // Bytes Qt's socket already read (a socket handed over after it was read from) go first.
        const QByteArray early = socket->readAll();
        if (!early.isEmpty() && BIO_write(incoming, early.constData(), int(early.size())) != int(early.size()))
            return false;
        fd = socket->socketDescriptor() >= 0 ? ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0) : -1;
        if (socket == connecting)
            connecting = nullptr;
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            return false;
        // Small messages that wait for an answer: each goes out at once, not held back to be joined.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(readable.get(), &QSocketNotifier::activated, readable.get(), [this] { onReadable(); });
        writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        writable->setEnabled(false);
        QObject::connect(writable.get(), &QSocketNotifier::activated, writable.get(), [this] { onWritable(); });
        return true;
    }

    // Sends what OpenSSL wrote: straight to the socket when nothing waits, the rest queued until
    // the socket takes it.
    Flush flush() {
        char* data = nullptr;
        const long pending = BIO_get_mem_data(outgoing, &data);
        if (pending > 0) {
            long sent = 0;
            if (queued.isEmpty()) {
                sent = send(data, pending);
                if (sent < 0)
                    return Flush::Failed;
            }
            if (sent < pending)
                queued.append(data + sent, qsizetype(pending - sent));
            (void)BIO_reset(outgoing);
        }
        if (!queued.isEmpty() && writable)
            writable->setEnabled(true);
        return queued.size() <= limits.maxQueuedBytes ? Flush::Done : Flush::Overflow;
    }

    // Bytes the socket took (0 when it is full), or -1 when it failed.
    long send(const char* bytes, long size) {
        for (;;) {
            const ssize_t sent = ::send(fd, bytes, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0)
                return long(sent);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    void onWritable() {
        if (closed)
            return;
        const long sent = send(queued.constData(), long(queued.size()));
        if (sent < 0) {
            finish(established ? CloseReason::PeerClosed : CloseReason::HandshakeFailed);
            return;
        }
        queued.remove(0, qsizetype(sent));
        if (queued.isEmpty()) {
            queued.squeeze();
            writable->setEnabled(false);
        }
    }

    // False when the connection closed for it.
    bool flushOrFinish() {
        switch (flush()) {
        case Flush::Done:
            return true;
        case Flush::Overflow:
            finish(CloseReason::WriteOverflow);
            return false;
        case Flush::Failed:
            finish(established ? CloseReason::PeerClosed : CloseReason::HandshakeFailed);
            return false;
        }
        return true;
    }

    void finish(CloseReason reason) {
        if (closed)
            return;
        closed = true;
        handshakeTimer.stop();
        dropConnectingSocket();
        if (fd >= 0 && ((reason == CloseReason::Local && established) || reason == CloseReason::HandshakeFailed)) {
            // The close notice, or the alert that says why the handshake failed, goes out before
            // the socket closes, as far as the socket takes it now.
            if (reason == CloseReason::Local)
                SSL_shutdown(ssl);
            char* data = nullptr;
            const long pending = BIO_get_mem_data(outgoing, &data);
            if (queued.isEmpty() && pending > 0)
                send(data, pending);
        }
        closeDescriptor();
        queued.clear();
        clearErrors();
        if (handlers.onClosed)
            handlers.onClosed(reason);
    }

    void handshake() {
        clearErrors();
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
            if (!flushOrFinish())
                return;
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
            flushOrFinish();
            return;
        }
        finish(CloseReason::HandshakeFailed);
    }

    void readPlaintext() {
        char* buffer = plaintextScratch();
        const auto token = alive;
        for (;;) {
            clearErrors();
            const int n = SSL_read(ssl, buffer, kPlaintextChunk);
            if (n > 0) {
                if (handlers.onData)
                    handlers.onData(QByteArrayView(buffer, n));
                if (!*token || closed)
                    return;
                // Nothing more to decrypt until the socket brings more: the read that would only
                // say so is spared.
                if (!SSL_has_pending(ssl) && BIO_ctrl_pending(incoming) == 0) {
                    flushOrFinish();
                    return;
                }
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                flushOrFinish();
                return;
            }
            finish(CloseReason::PeerClosed);
            return;
        }
    }

    // One read of the socket per wake: the notifier wakes again while bytes remain.
    void onReadable() {
        if (closed)
            return;
        char* buffer = readScratch();
        const int want = int(std::min<qint64>(kReadChunk, std::max<qint64>(1, limits.readBufferBytes)));
        ssize_t n;
        do
            n = ::recv(fd, buffer, size_t(want), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The end of the stream, or a failed socket.
            finish(established ? CloseReason::PeerClosed : CloseReason::HandshakeFailed);
            return;
        }
        if (BIO_write(incoming, buffer, int(n)) != int(n)) {
            finish(CloseReason::PeerClosed);
            return;
        }
        if (!established)
            handshake();
        else
            readPlaintext();
    }

    // The socket is connected: it becomes this connection's own.
    void start() {
        if (!takeOver(connecting)) {
            finish(CloseReason::PeerClosed);
            return;
        }
        // The client speaks first; a server answers what came already, the rest wakes its notifier.
        if (context->role() == PskContext::Role::Client || BIO_ctrl_pending(incoming) > 0)
            handshake();
    }
};

PskConnection::PskConnection(std::shared_ptr<const PskContext> context, QTcpSocket* socket, Handlers handlers,
                             Limits limits)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.context = std::move(context);
    s.connecting = socket;
    s.handlers = std::move(handlers);
    s.limits = limits;
    s.ssl = s.context ? SSL_new(s.context->ctx_) : nullptr;
    s.incoming = BIO_new(BIO_s_mem());
    s.outgoing = BIO_new(BIO_s_mem());
    if (!s.ssl || !s.incoming || !s.outgoing) {
        BIO_free(s.incoming);
        BIO_free(s.outgoing);
        s.incoming = s.outgoing = nullptr;
        s.closed = true;
        s.dropConnectingSocket();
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
    QObject::connect(&s.handshakeTimer, &QTimer::timeout, &s.handshakeTimer,
                     [state] { state->finish(CloseReason::HandshakeTimedOut); });
    s.handshakeTimer.start(limits.handshakeTimeout);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        s.start();
        return;
    }
    QObject::connect(socket, &QTcpSocket::connected, socket, [state] { state->start(); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [state](QAbstractSocket::SocketError) {
        if (state->connecting && state->connecting->state() != QAbstractSocket::ConnectedState)
            state->finish(CloseReason::HandshakeFailed);
    });
}

PskConnection::~PskConnection() = default;

bool PskConnection::write(const QByteArray& plaintext) {
    State& s = *state_;
    if (s.closed || !s.established)
        return false;
    clearErrors();
    if (!plaintext.isEmpty() && SSL_write(s.ssl, plaintext.constData(), int(plaintext.size())) <= 0) {
        s.finish(CloseReason::PeerClosed);
        return false;
    }
    return s.flushOrFinish();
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
    return state_->queued.size();
}

QHostAddress PskConnection::peerAddress() const {
    return state_->peer;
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
