/*
 * Answers HTTPS requests on a loopback port with the responses a test has registered, under a
 * certificate signed by an authority generated in memory. authority() makes the root and the
 * server certificate once per process, and both the trust call and each server draw on that pair.
 * A complete request goes from the readyRead handler either to answer() or into the held list,
 * which release() later sends through answer() too. Clients relying on the default TLS
 * configuration need trustTestAuthority() before their handshake, or they reject the server.
 */
#include "tests/support/LocalHttpsFeed.h"

#include <QSslConfiguration>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The memory BIO owns the bytes behind data, so they are copied into the QByteArray before the BIO
// is freed on return.
QByteArray pem(int (*write)(BIO*, const void*), const void* object) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get(), object);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

int writeCertificate(BIO* bio, const void* object) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(object)));
}

// With no cipher and no passphrase the key comes out unencrypted, so QSslKey loads it without
// asking for one.
int writeKey(BIO* bio, const void* object) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(const_cast<void*>(object)), nullptr, nullptr, 0,
                                    nullptr, nullptr);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("cannot make a certificate extension");
    // Position -1 appends. The certificate stores a copy, so the extension made here still has to
    // be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Without an issuer the certificate names itself and becomes a root; with one it becomes a server
// certificate for localhost. issuerKey must belong to the issuer, or be the certificate's own key
// for a root, or the signature does not verify.
Certificate issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    Certificate certificate(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A root copies its own subject here, so the common name has to be in place already.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    X509* signer = issuer ? issuer : certificate.get();
    if (issuer) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // The signature covers every field and extension, so nothing may change after it.
    X509_sign(certificate.get(), issuerKey, EVP_sha256());
    return certificate;
}

struct Authority {
    QSslCertificate root;
    QSslCertificate server;
    QSslKey serverKey;
};

// The root's private key is freed once both certificates are signed; only the server's key is
// kept.
const Authority& authority() {
    static const Authority made = [] {
        Key rootKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
        const Certificate root = issue(rootKey.get(), "Brenmoralix Test Feed Authority", nullptr, rootKey.get(), 1);
        const Certificate server = issue(serverKey.get(), "localhost", root.get(), rootKey.get(), 2);
        return Authority{QSslCertificate(pem(writeCertificate, root.get())),
                         QSslCertificate(pem(writeCertificate, server.get())),
                         QSslKey(pem(writeKey, serverKey.get()), QSsl::Ec)};
    }();
    return made;
}

} // namespace

void LocalHttpsFeed::trustTestAuthority() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // defaultConfiguration() returns a copy, which has to be set again to take effect; the check
    // keeps repeated calls from adding the root twice.
    if (!configuration.caCertificates().contains(authority().root)) {
        configuration.addCaCertificate(authority().root);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
}

QByteArray LocalHttpsFeed::authorityPem() {
    return authority().root.toPem();
}

LocalHttpsFeed::LocalHttpsFeed() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(authority().server);
    configuration.setPrivateKey(authority().serverKey);
    server_.setSslConfiguration(configuration);
    // No port is given, so the system picks a free one, which port() reports.
    if (!server_.listen(QHostAddress::LocalHost))
        throw std::runtime_error("the feed cannot listen on the loopback address");
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            // One buffer per connection, since a request may arrive over several reads; the lambda
            // keeps it alive.
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                request->append(socket->readAll());
                if (!request->contains("\r\n\r\n"))
                    return;
                // "GET /a?b=1 HTTP/1.1" splits at its spaces, which makes element 1 "/a?b=1"; a
                // request without spaces gives an empty path.
                const QByteArray path = request->split(' ').value(1);
                requests_.append(QString::fromUtf8(path));
                request->clear();
                // Handlers match without the query, routes with it. A handler takes precedence
                // even over a held route, and an unknown path is not held.
                if (!handlers_.contains(path.split('?').front()) && routes_.value(path).hold)
                    held_.append({socket, path});
                else
                    answer(socket, path);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

LocalHttpsFeed::~LocalHttpsFeed() {
    server_.close();
}

QString LocalHttpsFeed::url(const QString& host, const QString& path) const {
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port()).arg(path);
}

void LocalHttpsFeed::release() {
    // The list is emptied first, so a request held meanwhile waits for the next release. The
    // QPointer is null when the client has gone.
    const auto held = std::exchange(held_, {});
    for (const auto& [socket, path] : held)
        if (socket)
            answer(socket, path);
}

void LocalHttpsFeed::answer(QTcpSocket* socket, const QByteArray& path) {
    const auto handler = handlers_.find(path.split('?').front());
    const auto route = routes_.find(path);
    const Response response = handler != handlers_.end() ? (*handler)(path)
                              : route != routes_.end()   ? *route
                                                         : Response{404, "not here", {}, false};
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " Feed\r\n";
    for (const auto& [name, value] : response.headers)
        reply += name + ": " + value + "\r\n";
    const bool announced = std::any_of(response.headers.begin(), response.headers.end(),
                                       [](const auto& header) { return header.first == "Content-Length"; });
    // A response announcing 100 bytes with a body of 10 leaves the client waiting for the other 90
    // on an open connection.
    if (!announced)
        reply += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    reply += "Content-Type: application/json\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(reply);
    // Closing waits until the queued reply is written; the disconnected signal then deletes the
    // socket.
    if (!announced)
        socket->disconnectFromHost();
}
