#pragma once

#include "tests/support/LocalHttpsFeed.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include <chrono>
#include <optional>

// An OpenID Connect identity provider for the account's tests, on loopback HTTPS under the test
// authority (LocalHttpsFeed): its discovery document, its key set at "/auth/keys" and an
// authorisation endpoint at "/auth/authorize" that answers a well-formed request by redirecting to
// the request's redirect_uri with a token it signs in the fragment, as a browser would follow.
// The tokens' times come from `now`, so tests on a manual clock sign tokens for that clock.
class TestIdentityProvider {
public:
    static constexpr const char* kClientID = "app.brenmoralix.auth";
    static constexpr const char* kKeyID = "test-key-1";

    // A token's header and claims before signing.
    struct Token {
        QVariantMap header;
        QVariantMap claims;
    };

    explicit TestIdentityProvider(std::function<qint64()> now = {});

    LocalHttpsFeed& feed() { return feed_; }
    const LocalHttpsFeed& feed() const { return feed_; }
    // "https://localhost:<port>": the issuer identifier and the origin of every endpoint.
    QString issuer() const;
    QUrl keySetURL() const;
    QUrl authorizeURL() const;

    // The account the authorisation endpoint signs in.
    void setAccount(QString subject, std::optional<QString> email);
    // The query of the last authorisation request.
    const QUrlQuery& lastAuthorization() const { return lastAuthorization_; }

    // The key set as served: the provider's key and `extraKeys` (JSON objects), with `headers`
    // (for instance "Cache-Control").
    void serveKeySet(QList<QPair<QByteArray, QByteArray>> headers = {}, const QByteArrayList& extraKeys = {},
                     int status = 200);
    // The JSON object of an RSA key: its "kid" and its base64url "n" and "e".
    static QByteArray jwk(const QString& kid, const QByteArray& modulus, const QByteArray& exponent);

    // A valid token's parts for `nonce`: RS256 with the provider's key id, this client, this
    // issuer, issued now and expiring in ten minutes.
    Token token(const std::optional<QString>& nonce = std::nullopt) const;
    // Signed with the provider's RSA key.
    QString sign(const Token& token) const;
    // Signed with HMAC-SHA256 under `secret` (a forgery that uses the public key as the secret).
    static QString signHS256(const Token& token, const QByteArray& secret);
    // The provider's public key in PEM, as a forger would find it.
    QByteArray publicKeyPem() const;
    // The provider's modulus and exponent (big-endian, without a leading zero byte).
    QByteArray modulus() const;
    QByteArray exponent() const;

    // A second key pair whose public exponent is 0x8001, so that its first byte has the high bit set.
    static QString signWithHighBitExponentKey(const Token& token, QByteArray* modulus, QByteArray* exponent);

    static QByteArray base64Url(const QByteArray& bytes);

    // What a browser does with the authorisation page: asks for `authorizeURL` and returns where the
    // provider redirects it (the callback with the token), or an empty URL when it does not.
    static QUrl followAuthorization(const QUrl& authorizeURL);

private:
    LocalHttpsFeed::Response authorize(const QByteArray& target);

    LocalHttpsFeed feed_;
    std::function<qint64()> now_;
    QString subject_ = QStringLiteral("001234.test-subject.0042");
    std::optional<QString> email_ = QStringLiteral("jane.doe@example.com");
    QUrlQuery lastAuthorization_;
};
