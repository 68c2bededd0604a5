#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include <functional>

namespace platform::net {

// The outcome of one plain GET. `error` is empty when the transport succeeded (connected, the
// server's certificate passed the system's trust evaluation, the body arrived); the HTTP status
// is then left to the caller to judge.
struct DataResult {
    QByteArray body;
    int httpStatus = 0;
    // The answer's headers as sent (names in the server's case); empty when nothing arrived.
    QList<QNetworkReply::RawHeaderPair> headers;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString error;

    // The value of the first header named `name` (compared without case); empty when there is none.
    QByteArray header(QByteArrayView name) const;
};

using DataCompletion = std::function<void(const DataResult&)>;

struct RequestOptions {
    // A request that has not finished after this long fails as timed out.
    int timeoutMs = 30000;
    // Follow a redirect only to the same scheme, host and port; any other redirect fails the
    // request. Otherwise redirects are followed as long as they never go from https to http.
    bool sameOriginRedirectsOnly = false;
    // The largest body taken (0: any). A longer answer is given up as soon as its length is
    // announced or read, and fails the request: nothing past the bound is held.
    qint64 maxBodyBytes = 0;
};

// A request in flight. Cancelling ends it at once: its completion then runs with
// OperationCanceledError. Safe to cancel after it finished.
class DataTask {
public:
    DataTask() = default;
    explicit DataTask(QNetworkReply* reply) : reply_(reply) {}
    void cancel();

private:
    QPointer<QNetworkReply> reply_;
};

// One network access manager for the process. Certificates are always checked with the system's
// trust store (and, on a simulated machine, its own authorities beside it) and TLS errors are never
// ignored; redirects never go from https to http.
class NetworkSession {
public:
    // Makes the manager on the calling thread, where its completions then run.
    NetworkSession();
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;

    // Starts a GET of `url`; `completion` runs once, on the session's thread.
    DataTask dataFromUrl(const QUrl& url, DataCompletion completion, RequestOptions options = {});

    QNetworkAccessManager& manager() { return manager_; }

private:
    QNetworkAccessManager manager_;
    // The simulated machine's own authorities; empty on a real one.
    QList<QSslCertificate> extraAuthorities_;
};

} // namespace platform::net
