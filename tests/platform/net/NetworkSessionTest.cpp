/*
 * Runs NetworkSession against servers listening on the loopback address and checks the body, HTTP
 * status and error it hands back. The QTcpServer objects live on the test's own thread, so they
 * answer only while the event loop turns: waitFor turns it until a condition holds, and fetch
 * builds a blocking call on top of that. Plain exchanges send canned bytes through
 * serveFixedResponse, while failures come from a server that stays silent, a closed port and
 * certificates the session has no reason to trust.
 */
#include "platform/net/NetworkSession.h"

#include "tests/support/LocalHttpsFeed.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

using platform::net::DataResult;
using platform::net::NetworkSession;

namespace {

// Gives the condition at most ten seconds. The pause of a millisecond keeps the loop from
// spinning, since processEvents returns at once when nothing is queued.
template <typename Predicate> bool waitFor(Predicate done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    // Asked once more after the loop, so a condition met by the last round of events still counts.
    return done();
}

// Answers every connection with one fixed HTTP response.
void serveFixedResponse(QTcpServer& server, const QByteArray& response) {
    // This signal comes once a connection is in the queue, which for a QSslServer is after its
    // handshake, so nextPendingConnection has a socket to give. The response is captured by value
    // because the handlers run after this function has returned.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&server, response] {
        QTcpSocket* socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, response] {
            // The request is read and dropped without parsing, so path and headers make no
            // difference. disconnectFromHost closes only after the written bytes have gone out.
            socket->readAll();
            socket->write(response);
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
}

// Turns the callback into a return value. If no answer comes in time, the expectation fails and an
// empty DataResult is returned, so the caller never reads an empty optional.
DataResult fetch(NetworkSession& session, const QUrl& url) {
    std::optional<DataResult> result;
    session.dataFromUrl(url, [&](const DataResult& r) { result = r; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(DataResult{});
}

TEST(NetworkSessionTest, ReturnsBodyAndStatusAndLeavesHttpErrorsToTheCaller) {
    const struct {
        QByteArray response;
        int status;
        QByteArray body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 200, "hello"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone", 404, "gone"},
    };
    for (const auto& c : cases) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        serveFixedResponse(server, c.response);
        NetworkSession session;
        const DataResult result =
            fetch(session, QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(server.serverPort())));
        // A 404 is still a completed transfer: error stays empty, and status 404 and the body
        // "gone" reach the caller just as 200 and "hello" do.
        EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_EQ(result.body, c.body);
    }
}

TEST(NetworkSessionTest, ARedirectToAnotherOriginIsFollowedOnlyWhenAllowed) {
    QTcpServer elsewhere;
    ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost));
    serveFixedResponse(elsewhere, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthere");
    QTcpServer first;
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost));
    serveFixedResponse(
        first, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(elsewhere.serverPort()) +
                   "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(first.serverPort()));
    for (const bool sameOriginOnly : {false, true}) {
        NetworkSession session;
        std::optional<DataResult> result;
        session.dataFromUrl(url, [&](const DataResult& r) { result = r; }, {30000, sameOriginOnly});
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        if (sameOriginOnly) {
            EXPECT_NE(result->networkError, QNetworkReply::NoError);
            // The exact error code is left open; what matters is that the second server's body is
            // not handed on.
            EXPECT_NE(result->body, "there");
        } else {
            EXPECT_EQ(result->httpStatus, 200);
            EXPECT_EQ(result->body, "there");
        }
    }
}

TEST(NetworkSessionTest, ACancelledRequestEndsAtOnce) {
    QTcpServer silent; // accepts and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    NetworkSession session;
    std::optional<DataResult> result;
    platform::net::DataTask task =
        session.dataFromUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())),
                            [&](const DataResult& r) { result = r; });
    // Waits until the connection has reached the server, so the cancel hits a request in flight
    // and not one that has yet to start.
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections(); }));
    task.cancel();
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    // A cancelled request still ends through its completion callback, with an error the caller can
    // tell from a transport failure.
    EXPECT_EQ(result->networkError, QNetworkReply::OperationCanceledError);
    EXPECT_FALSE(result->error.isEmpty());
    task.cancel(); // after the end: nothing
}

TEST(NetworkSessionTest, NothingListeningIsATransportFailure) {
    // Listening without a port number makes the system pick a free one. Closing the server then
    // leaves a port number at which nothing answers.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    NetworkSession session;
    const DataResult result = fetch(session, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    EXPECT_FALSE(result.error.isEmpty());
    // No HTTP response arrived, so the status stays 0.
    EXPECT_EQ(result.httpStatus, 0);
}

// A certificate that no trust store knows.
std::pair<QSslCertificate, QSslKey> selfSignedCertificate() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago to an hour ahead, so the dates give no ground for refusal and the
    // unknown issuer is what remains.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::unique_ptr<BIO, decltype(&BIO_free)> certPem(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyPem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certPem.get(), cert.get());
    PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    auto read = [](BIO* bio) {
        char* data = nullptr;
        // The pointer refers to memory the BIO owns; QByteArray copies it before the BIO is freed.
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, int(size));
    };
    return {QSslCertificate(read(certPem.get())), QSslKey(read(keyPem.get()), QSsl::Ec)};
}

TEST(NetworkSessionTest, UntrustedCertificateIsRefused) {
    const auto [certificate, key] = selfSignedCertificate();
    ASSERT_FALSE(certificate.isNull());
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    QSslServer server;
    server.setSslConfiguration(configuration);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    serveFixedResponse(server, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");

    NetworkSession session;
    const DataResult result = fetch(session, QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort())));
    // The refusal happens in the handshake, before any HTTP is exchanged, so no body can arrive.
    EXPECT_EQ(result.networkError, QNetworkReply::SslHandshakeFailedError);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_TRUE(result.body.isEmpty());
}

// A simulated machine (BRX_ROOT) trusts its own authorities beside the system's; without it, the
// same server is refused.
TEST(NetworkSessionTest, TheSimulatedMachinesOwnAuthoritiesAreTrusted) {
    LocalHttpsFeed feed;
    feed.serve("/x", {200, "ok", {}, false});
    const QUrl url(feed.url(QStringLiteral("localhost"), QStringLiteral("/x")));
    // Kept so that the variable can be put back. A null array means it was not set, which differs
    // from set but empty.
    const QByteArray previousRoot = qgetenv("BRX_ROOT");
    qunsetenv("BRX_ROOT");
    {
        NetworkSession session;
        EXPECT_EQ(fetch(session, url).networkError, QNetworkReply::SslHandshakeFailedError);
    }
    QTemporaryDir root;
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("etc/ssl/certs"))));
    QFile pem(root.filePath(QStringLiteral("etc/ssl/certs/test-authority.pem")));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    pem.write(LocalHttpsFeed::authorityPem());
    // Closing writes out the buffered bytes, so the authority is on disk before the session below
    // is made.
    pem.close();
    qputenv("BRX_ROOT", root.path().toLocal8Bit());
    {
        // The server and URL are those of the refused request above; only BRX_ROOT differs, and
        // each half makes its own session after changing it.
        NetworkSession session;
        const DataResult result = fetch(session, url);
        EXPECT_EQ(result.httpStatus, 200) << result.error.toStdString();
        EXPECT_EQ(result.body, QByteArray("ok"));
    }
    if (previousRoot.isNull())
        qunsetenv("BRX_ROOT");
    else
        qputenv("BRX_ROOT", previousRoot);
}

} // namespace
