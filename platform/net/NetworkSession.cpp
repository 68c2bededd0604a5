#include "platform/net/NetworkSession.h"

#include <QNetworkRequest>

namespace platform::net {

NetworkSession::NetworkSession() {
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

void NetworkSession::dataFromUrl(const QUrl& url, DataCompletion completion, int timeoutMs) {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager_.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        DataResult result;
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.networkError = reply->error();
        result.body = reply->readAll();
        // An HTTP error status is an answer, not a transport failure: the caller judges it.
        const bool transportFailed = reply->error() != QNetworkReply::NoError && result.httpStatus == 0;
        if (transportFailed)
            result.error = reply->errorString();
        if (completion)
            completion(result);
    });
}

} // namespace platform::net
