#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/net/NetworkSession.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

struct evp_pkey_st;

// The pieces of an identity token's check that need no network: base64url, the token's JSON parts,
// and the provider's RSA key from its modulus and exponent. Pure and safe from any thread.
namespace identitytoken {

// Why a token was refused, each with the text the account page shows after "Sign in verification
// failed: ".
enum class TokenError {
    malformedToken,
    unsupportedAlgorithm,
    keyNotFound,
    keyConstructionFailed,
    signatureInvalid,
    invalidAudience,
    invalidIssuer,
    expired,
    missingIssuedAt,
    issuedInFuture,
    nonceMismatch,
    subjectMismatch,
};
QString describe(TokenError error);

// Unpadded base64url ("-" and "_" in place of "+" and "/"); nothing for any other character, for
// padding, and for a length that leaves one character over.
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);
// A base64url segment holding a JSON object; nothing otherwise.
std::optional<QVariantMap> decodeJWTPart(QByteArrayView segment);
// The DER encoding of a length: one byte up to 127, else 0x80 + n and the n big-endian bytes.
QByteArray asn1Length(qsizetype length);
// The DER SubjectPublicKeyInfo of an RSA key. Both numbers are unsigned: one whose first byte has
// its high bit set gets a leading zero byte so that it is not read as negative.
QByteArray rsaSubjectPublicKeyInfo(const QByteArray& modulus, const QByteArray& exponent);

struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
};
using PublicKey = std::unique_ptr<evp_pkey_st, KeyDeleter>;
// The RSA public key from the key set's base64url "n" and "e"; nothing when either does not decode,
// the modulus is empty, or the key is refused.
PublicKey makeRSAPublicKey(QByteArrayView n, QByteArrayView e);
// RSASSA-PKCS1-v1_5 with SHA-256 of `signedInput`.
bool verifyRS256(evp_pkey_st* key, QByteArrayView signedInput, QByteArrayView signature);

} // namespace identitytoken

// Checks the identity tokens of the account's sign-in against the provider's published key set:
// RS256 only, the key chosen by "kid", the audience, the issuer, the expiry and issue time with a
// small allowance for the clocks' difference, and the nonce of the sign-in request. The key set
// is fetched over HTTPS and kept as long as its HTTP cache headers allow; a "kid" the kept set does
// not hold makes one fresh fetch, so a key the provider rotates in is found at once.
//
// Main queue only. Checks may overlap; those that need the key set while it is fetched wait for
// that one fetch.
class IdentityTokenVerifier {
public:
    struct Configuration {
        QString audience; // the client identifier of the sign-in request
        QString issuer;   // the provider's issuer identifier
        QUrl keySetURL;   // https, the provider's key set
    };

    // The outcome of one check: the token's claims, or the text that says why it was refused.
    struct Result {
        QVariantMap claims;
        QString error;
        // The key set could not be had (no network, the provider's server failing): the token was
        // neither accepted nor refused.
        bool unchecked = false;
        bool ok() const { return error.isEmpty(); }
    };
    using Completion = std::function<void(Result)>;

    // What the token must carry besides the provider's signature, client and issuer.
    struct Expectations {
        // The nonce of the sign-in request; none when the request sent none.
        std::optional<QString> nonce;
        // The user the token must name ("sub"), when the caller knows it already.
        std::optional<QString> subject;
        // False for a token kept from an earlier sign-in: it proves who signed in, long after the
        // minutes it was fresh for.
        bool checkTimes = true;
    };

    // Seconds by which the token's times may miss this machine's clock.
    static constexpr qint64 kClockSkewSeconds = 60;
    static constexpr qint64 kMaxKeySetBytes = 256 * 1024;

    IdentityTokenVerifier(Configuration configuration, platform::net::NetworkSession& session,
                          platform::Scheduler& scheduler);
    ~IdentityTokenVerifier();
    IdentityTokenVerifier(const IdentityTokenVerifier&) = delete;
    IdentityTokenVerifier& operator=(const IdentityTokenVerifier&) = delete;

    // `completion` runs exactly once: at once for a token refused before the key set is needed or
    // when the kept key set answers, otherwise after the fetch.
    void verify(const QString& token, const Expectations& expectations, Completion completion);

    // How long an answer with these headers may be kept: "no-store" and "no-cache" keep nothing,
    // "max-age" less "Age" holds before "Expires" less "Date"; zero when none says.
    static platform::Duration cacheLifetime(const platform::net::DataResult& answer);

private:
    struct KeySet;
    struct Check;

    void withKeySet(bool fresh, std::function<void(std::shared_ptr<const KeySet>, QString error)> use);
    void keySetArrived(const platform::net::DataResult& answer);
    void finishWithKeys(const std::shared_ptr<Check>& check, const KeySet& keys);
    Result checkClaims(const QVariantMap& claims, const Expectations& expectations) const;

    const Configuration configuration_;
    platform::net::NetworkSession& session_;
    platform::Scheduler& scheduler_;
    std::shared_ptr<const KeySet> keySet_;
    platform::MonotonicTime keySetExpiry_{};
    bool fetching_ = false;
    std::vector<std::function<void(std::shared_ptr<const KeySet>, QString)>> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
