/*
 * Runs HTTP GET requests on one network manager and reports each outcome to a completion as a
 * DataResult. The finished handler is the common way out: normal ends, transport errors,
 * cancellations and oversized answers all pass through it, and it also disposes of the reply.
 */
#include "platform/net/NetworkSession.h"

#include "platform/paths/Paths.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

#include <memory>

namespace platform::net {

NetworkSession::NetworkSession() {
    // Redirects are followed except from https to http.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    const QString folder = paths::extraTrustedCertificatesDir();
    if (!folder.isEmpty())
        extraAuthorities_ = QSslCertificate::fromPath(folder + QStringLiteral("/*.pem"), QSsl::Pem,
                                                      QSslCertificate::PatternSyntax::Wildcard);
}

QByteArray DataResult::header(QByteArrayView name) const {
    for (const auto& [headerName, value] : headers) {
        // Header names compare without regard to case and the first match wins; a missing header
        // gives an empty value.
        if (headerName.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void DataTask::cancel() {
    if (reply_)
        reply_->abort();
}

DataTask NetworkSession::dataFromUrl(const QUrl& url, DataCompletion completion, RequestOptions options) {
    QNetworkRequest request(url);
    request.setTransferTimeout(options.timeoutMs);
    if (!extraAuthorities_.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // The extra authorities are added to the default ones, so ordinary certificates keep
        // working.
        configuration.addCaCertificates(extraAuthorities_);
        request.setSslConfiguration(configuration);
    }
    if (options.sameOriginRedirectsOnly)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = manager_.get(request);
    const qint64 maxBody = options.maxBodyBytes;
    // Shared by the size checks and the finished handler. It is set before abort(), because
    // abort() emits finished at once and that handler must already know the reason. With a limit
    // of 1000, 1000 bytes pass and 1001 abort.
    auto tooLarge = std::make_shared<bool>(false);
    if (maxBody > 0) {
        const auto giveUpWhenTooLarge = [reply, maxBody, tooLarge](qint64 size) {
            if (size <= maxBody || *tooLarge)
                return;
            *tooLarge = true;
            reply->abort();
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, giveUpWhenTooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid())
                giveUpWhenTooLarge(length.toLongLong());
        });
        // Nothing reads the body before the end, so the bytes available are the whole body so far;
        // this catches answers that declare no length.
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [reply, giveUpWhenTooLarge] { giveUpWhenTooLarge(reply->bytesAvailable()); });
    }
    QObject::connect(
        reply, &QNetworkReply::finished, reply, [reply, maxBody, tooLarge, completion = std::move(completion)] {
            // Deferred, because the reply is still emitting its own signal.
            reply->deleteLater();
            DataResult result;
            result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            result.networkError = reply->error();
            result.headers = reply->rawHeaderPairs();
            // An aborted request has nothing to read.
            if (reply->isOpen() && !*tooLarge)
                result.body = reply->readAll();
            // An HTTP error status is an answer, not a transport failure: the caller judges it.
            const bool transportFailed = reply->error() != QNetworkReply::NoError && result.httpStatus == 0;
            // A 404 sets a reply error but has a status, so error stays empty; a refused
            // connection has status 0 and gets the error text.
            if (transportFailed)
                result.error = reply->errorString();
            if (*tooLarge)
                result.error = QStringLiteral("the answer is larger than %1 bytes").arg(maxBody);
            if (completion)
                completion(result);
        });
    return DataTask(reply);
}

} // namespace platform::net
