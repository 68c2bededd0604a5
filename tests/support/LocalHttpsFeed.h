#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QStringList>
#include <QTcpSocket>

#include <functional>

// An HTTPS server on the loopback address for the update checker's and the account's tests. Its certificate (for
// "localhost" and 127.0.0.1) is issued by a certificate authority made when the test runs, which
// only the test process trusts: trustTestAuthority() adds it to the process's default TLS
// configuration, beside the system's own roots. No key is ever written to disk.
class LocalHttpsFeed {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        // A "Content-Length" among them is announced in place of the body's length, and the
        // connection is then kept open.
        QList<QPair<QByteArray, QByteArray>> headers;
        bool hold = false; // answered only by release()
    };

    // Makes the authority once per process and trusts it in this process only.
    static void trustTestAuthority();
    // The authority's certificate in PEM, for a program of the test's that is to trust it.
    static QByteArray authorityPem();

    LocalHttpsFeed();
    ~LocalHttpsFeed();
    LocalHttpsFeed(const LocalHttpsFeed&) = delete;
    LocalHttpsFeed& operator=(const LocalHttpsFeed&) = delete;

    quint16 port() const { return server_.serverPort(); }
    // "https://<host>:<port><path>"
    QString url(const QString& host, const QString& path) const;

    void serve(const QByteArray& path, Response response) { routes_[path] = std::move(response); }
    // Answers every request for `path` (its query aside) with what `handler` makes of the whole
    // request target, query included.
    using Handler = std::function<Response(const QByteArray& target)>;
    void serveWith(const QByteArray& path, Handler handler) { handlers_[path] = std::move(handler); }
    // Answers the held requests with what is served now.
    void release();
    // The paths asked for, in order.
    const QStringList& requests() const { return requests_; }

private:
    void answer(QTcpSocket* socket, const QByteArray& path);

    QSslServer server_;
    QMap<QByteArray, Response> routes_;
    QMap<QByteArray, Handler> handlers_;
    QStringList requests_;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> held_;
};
