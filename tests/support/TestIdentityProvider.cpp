/*
 * Plays an OpenID Connect provider for tests over a local HTTPS feed. The constructor registers a
 * discovery document, a key set and an authorization endpoint, which answers with a redirect
 * carrying a newly signed token. Making a token and signing it are separate steps, so a test can
 * change the header or the claims in between. The account and the clock are read when a token is
 * made, while the RSA keys are shared by all instances in the process.
 */
#include "tests/support/TestIdentityProvider.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Throws when a step fails, so callers never get a null key. The context copies the exponent,
// which is why `e` is still freed here; the generated key passes to the returned pointer.
Key makeRsaKey(unsigned long exponent) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                        EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), exponent);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("cannot make an RSA key");
    return Key(key, EVP_PKEY_free);
}

// Made once per process: a 2048-bit key takes a noticeable moment.
EVP_PKEY* providerKey() {
    // The static keeps ownership: callers borrow the pointer and must not free it.
    static const Key key = makeRsaKey(RSA_F4);
    return key.get();
}

// 0x8001 is odd, as an RSA exponent must be, and its first byte has the top bit set. Its plain
// bytes are 80 01, but a DER integer needs a zero byte in front (00 80 01) to stay positive. The
// usual 65537 is 01 00 01 and never meets that case.
EVP_PKEY* highBitExponentKey() {
    static const Key key = makeRsaKey(0x8001);
    return key.get();
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK's "n" and "e" encode:
// 65537 becomes the three bytes 01 00 01. `value` starts null so that OpenSSL allocates it, and it
// is freed here.
QByteArray number(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    QByteArray bytes(BN_num_bytes(value), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return bytes;
}

QByteArray json(const QVariantMap& map) {
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// The header and the claims are each encoded and joined by a dot. The signature is made over
// exactly these bytes, so both signing methods put this same string in the token instead of
// building it again.
QByteArray signingInput(const TestIdentityProvider::Token& token) {
    return TestIdentityProvider::base64Url(json(token.header)) + '.' +
           TestIdentityProvider::base64Url(json(token.claims));
}

QString signRS256(EVP_PKEY* key, const TestIdentityProvider::Token& token) {
    const QByteArray input = signingInput(token);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t size = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key);
    // With no buffer this call only reports the largest size the signature can have. The next one
    // signs and sets `size` to the bytes really written, to which the array is then cut.
    EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.constData()),
                   static_cast<size_t>(input.size()));
    QByteArray signature(static_cast<qsizetype>(size), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.constData()),
                       static_cast<size_t>(input.size())) != 1)
        throw std::runtime_error("cannot sign the token");
    signature.resize(static_cast<qsizetype>(size));
    return QString::fromLatin1(input + '.' + TestIdentityProvider::base64Url(signature));
}

} // namespace

// `now` gives seconds since the epoch, and a test can pass its own to fix the tokens' times.
// Without one the system clock is used.
TestIdentityProvider::TestIdentityProvider(std::function<qint64()> now) : now_(std::move(now)) {
    if (!now_)
        now_ = [] { return QDateTime::currentSecsSinceEpoch(); };
    const QString origin = issuer();
    feed_.serve(
        "/.well-known/openid-configuration",
        {200,
         json({{QStringLiteral("issuer"), origin},
               {QStringLiteral("authorization_endpoint"), authorizeURL().toString()},
               {QStringLiteral("jwks_uri"), keySetURL().toString()},
               {QStringLiteral("response_types_supported"), QStringList{QStringLiteral("code id_token")}},
               {QStringLiteral("id_token_signing_alg_values_supported"), QStringList{QStringLiteral("RS256")}}}),
         {},
         false});
    serveKeySet();
    // The handler runs for each request, so it sees the account as it is then, unlike the two
    // fixed answers above. It holds `this`, so the provider must stay at the same address while
    // the feed can call it.
    feed_.serveWith("/auth/authorize", [this](const QByteArray& target) { return authorize(target); });
}

// The discovery document, the endpoints' addresses and the "iss" claim all build on this string,
// so they agree with each other.
QString TestIdentityProvider::issuer() const {
    return feed_.url(QStringLiteral("localhost"), {});
}

QUrl TestIdentityProvider::keySetURL() const {
    return QUrl(issuer() + QStringLiteral("/auth/keys"));
}

QUrl TestIdentityProvider::authorizeURL() const {
    return QUrl(issuer() + QStringLiteral("/auth/authorize"));
}

// Applies to tokens made from now on. Without an email the claim is left out altogether, not sent
// empty.
void TestIdentityProvider::setAccount(QString subject, std::optional<QString> email) {
    subject_ = std::move(subject);
    email_ = std::move(email);
}

QByteArray TestIdentityProvider::base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray TestIdentityProvider::jwk(const QString& kid, const QByteArray& modulus, const QByteArray& exponent) {
    return json({{QStringLiteral("kty"), QStringLiteral("RSA")},
                 {QStringLiteral("kid"), kid},
                 {QStringLiteral("use"), QStringLiteral("sig")},
                 {QStringLiteral("alg"), QStringLiteral("RS256")},
                 {QStringLiteral("n"), QString::fromLatin1(base64Url(modulus))},
                 {QStringLiteral("e"), QString::fromLatin1(base64Url(exponent))}});
}

// The provider's own key comes first. Each of `extraKeys` is pasted in as it is, so it must be a
// complete JSON object, such as jwk returns. The body is the same whatever `status` is.
void TestIdentityProvider::serveKeySet(QList<QPair<QByteArray, QByteArray>> headers, const QByteArrayList& extraKeys,
                                       int status) {
    QByteArrayList keys{jwk(QString::fromLatin1(kKeyID), modulus(), exponent())};
    keys += extraKeys;
    feed_.serve("/auth/keys", {status, "{\"keys\":[" + keys.join(',') + "]}", std::move(headers), false});
}

QByteArray TestIdentityProvider::modulus() const {
    return number(providerKey(), OSSL_PKEY_PARAM_RSA_N);
}

QByteArray TestIdentityProvider::exponent() const {
    return number(providerKey(), OSSL_PKEY_PARAM_RSA_E);
}

QByteArray TestIdentityProvider::publicKeyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), providerKey());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, so the bytes are copied before the BIO is freed on
    // return.
    return QByteArray(data, static_cast<qsizetype>(size));
}

// The token lasts ten minutes: with the clock at 1000, "iat" is 1000 and "exp" is 1600. The nonce
// is a claim only when one is given.
TestIdentityProvider::Token TestIdentityProvider::token(const std::optional<QString>& nonce) const {
    const qint64 now = now_();
    Token token;
    token.header = {{QStringLiteral("alg"), QStringLiteral("RS256")},
                    {QStringLiteral("kid"), QString::fromLatin1(kKeyID)}};
    token.claims = {{QStringLiteral("iss"), issuer()},
                    {QStringLiteral("aud"), QString::fromLatin1(kClientID)},
                    {QStringLiteral("sub"), subject_},
                    {QStringLiteral("iat"), now},
                    {QStringLiteral("exp"), now + 600}};
    if (email_)
        token.claims.insert(QStringLiteral("email"), *email_);
    if (nonce)
        token.claims.insert(QStringLiteral("nonce"), *nonce);
    return token;
}

// Signs with RS256 and the provider's key whatever the header says; a changed "alg" or "kid" goes
// into the token as it stands.
QString TestIdentityProvider::sign(const Token& token) const {
    return signRS256(providerKey(), token);
}

// The header is not adjusted to this algorithm, so the caller sets "alg" itself. The buffer fits
// OpenSSL's largest digest; SHA-256 fills 32 bytes of it.
QString TestIdentityProvider::signHS256(const Token& token, const QByteArray& secret) {
    const QByteArray input = signingInput(token);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.constData(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.constData()), static_cast<size_t>(input.size()), mac, &size);
    return QString::fromLatin1(input + '.' + base64Url(QByteArray(reinterpret_cast<const char*>(mac), int(size))));
}

// Both output pointers must be valid. The key is not in the key set by default: a test can pass
// the two values to jwk and the result to serveKeySet. The header's "kid" is left to the caller.
QString TestIdentityProvider::signWithHighBitExponentKey(const Token& token, QByteArray* modulus,
                                                         QByteArray* exponent) {
    *modulus = number(highBitExponentKey(), OSSL_PKEY_PARAM_RSA_N);
    *exponent = number(highBitExponentKey(), OSSL_PKEY_PARAM_RSA_E);
    return signRS256(highBitExponentKey(), token);
}

LocalHttpsFeed::Response TestIdentityProvider::authorize(const QByteArray& target) {
    const QUrl url(QString::fromLatin1(target));
    // Kept before the checks, so a refused request is recorded too.
    lastAuthorization_ = QUrlQuery(url);
    const QString redirect = lastAuthorization_.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    if (lastAuthorization_.queryItemValue(QStringLiteral("client_id")) != QLatin1String(kClientID) ||
        redirect.isEmpty())
        return {400, "unknown client or no redirect_uri", {}, false};
    const QString nonce = lastAuthorization_.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded);
    const QString state = lastAuthorization_.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    QUrlQuery fragment;
    fragment.addQueryItem(QStringLiteral("code"), QStringLiteral("test-code"));
    fragment.addQueryItem(QStringLiteral("id_token"),
                          sign(token(nonce.isEmpty() ? std::nullopt : std::optional(nonce))));
    fragment.addQueryItem(QStringLiteral("state"), state);
    QUrl location(redirect);
    // The fragment is already percent-encoded, and StrictMode takes it so. Decoded mode would
    // encode the percent signs again, making "%26" into "%2526".
    location.setFragment(fragment.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    return {302, {}, {{"Location", location.toEncoded()}}, false};
}

QUrl TestIdentityProvider::followAuthorization(const QUrl& authorizeURL) {
    QNetworkAccessManager manager;
    QNetworkRequest request(authorizeURL);
    // The redirect itself is the result wanted here, so it must not be followed: its Location
    // header holds the code, the token and the state.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    const QDeadlineTimer deadline(20000);
    while (!reply->isFinished() && !deadline.hasExpired())
        loop.processEvents(QEventLoop::AllEvents, 50);
    // Empty when the reply has no Location, as for a 400 answer or when the 20 seconds ran out.
    const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
    reply->deleteLater();
    return location;
}
