#include "platform/net/NetworkSession.h"

#include <QNetworkRequest>

namespace platform::net {

NetworkSession::NetworkSession() {
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

void DataTask::cancel() {
    if (reply_)
        reply_->abort();
}

DataTask NetworkSession::dataFromUrl(const QUrl& url, DataCompletion completion, RequestOptions options) {
    QNetworkRequest request(url);
    request.setTransferTimeout(options.timeoutMs);
    if (options.sameOriginRedirectsOnly)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = manager_.get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        DataResult result;
        result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.networkError = reply->error();
        // An aborted request has nothing to read.
        if (reply->isOpen())
            result.body = reply->readAll();
        // An HTTP error status is an answer, not a transport failure: the caller judges it.
        const bool transportFailed = reply->error() != QNetworkReply::NoError && result.httpStatus == 0;
        if (transportFailed)
            result.error = reply->errorString();
        if (completion)
            completion(result);
    });
    return DataTask(reply);
}

} // namespace platform::net
