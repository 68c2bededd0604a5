/*
 * Checks signed identity tokens (JWT with RS256) against the provider's published keys. `verify`
 * splits the token and gets a key set through `withKeySet`, which serves the kept one or joins a
 * fetch; `finishWithKeys` then checks the signature, and `checkClaims` judges the contents only
 * after that. `keySetArrived` turns an answer into ready keys, keeps them for as long as
 * `cacheLifetime` allows and releases the checks that waited. The free functions above the class
 * do the strict decoding and build an OpenSSL key from the two published RSA numbers.
 */
#include "core/sync/IdentityToken.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>

namespace identitytoken {

// There is no default label, so a compiler that warns of unhandled enumerators points here when an
// error is added.
QString describe(TokenError error) {
    switch (error) {
    case TokenError::malformedToken:
        return QStringLiteral("Invalid token format.");
    case TokenError::unsupportedAlgorithm:
        return QStringLiteral("Unsupported signing algorithm.");
    case TokenError::keyNotFound:
        return QStringLiteral("Signing key not found.");
    case TokenError::keyConstructionFailed:
        return QStringLiteral("Could not construct public key.");
    case TokenError::signatureInvalid:
        return QStringLiteral("Token signature is invalid.");
    case TokenError::invalidAudience:
        return QStringLiteral("Token audience mismatch.");
    case TokenError::invalidIssuer:
        return QStringLiteral("Token issuer mismatch.");
    case TokenError::expired:
        return QStringLiteral("Token has expired.");
    case TokenError::missingIssuedAt:
        return QStringLiteral("Token has no issue time.");
    case TokenError::issuedInFuture:
        return QStringLiteral("Token was issued in the future.");
    case TokenError::nonceMismatch:
        return QStringLiteral("Token nonce mismatch.");
    case TokenError::subjectMismatch:
        return QStringLiteral("Token subject mismatch.");
    }
    return {};
}

std::optional<QByteArray> base64UrlDecode(QByteArrayView text) {
    // The decoder alone does not settle the alphabet, so padding, "+", "/" and white space are
    // refused first. An empty text passes and decodes to empty bytes, so callers that need content
    // must test for it.
    for (const char c : text) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed)
            return std::nullopt;
    }
    // A character carries 6 bits, so a group of two gives one byte and a group of three gives two,
    // but a single one left over cannot fill a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    // For example, "AQ" and "AR" both decode to the single byte 1; encoding that again gives "AQ",
    // so "AR" fails the comparison below.
    auto decoded = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::Base64UrlEncoding |
                                                                          QByteArray::OmitTrailingEquals |
                                                                          QByteArray::AbortOnBase64DecodingErrors);
    // One spelling per value: a last character whose spare bits are set decodes to the same bytes
    // as the canonical one, and is refused.
    if (!decoded || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != text)
        return std::nullopt;
    return *decoded;
}

// An array or any other JSON that is not an object is refused, so callers can look up names
// straight away.
std::optional<QVariantMap> decodeJWTPart(QByteArrayView segment) {
    const auto bytes = base64UrlDecode(segment);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object().toVariantMap();
}

// Writes a DER length: below 128 it is the byte itself, otherwise a first byte of 0x80 plus the
// number of length bytes, then the length with its highest byte first.
QByteArray asn1Length(qsizetype length) {
    if (length < 128)
        return QByteArray(1, static_cast<char>(length));
    QByteArray bytes;
    // Takes the lowest byte first and prepends, which leaves the highest in front: 300 is 0x012C
    // and becomes 82 01 2C.
    for (qsizetype rest = length; rest > 0; rest >>= 8)
        bytes.prepend(static_cast<char>(rest & 0xff));
    bytes.prepend(static_cast<char>(0x80 + bytes.size()));
    return bytes;
}

namespace {

QByteArray derElement(char tag, const QByteArray& content) {
    return QByteArray(1, tag) + asn1Length(content.size()) + content;
}

// DER integers are signed, so a number whose top bit is set would read as negative. A zero byte in
// front prevents that: a 256-byte modulus beginning with 0x80 or more takes 257 bytes.
QByteArray unsignedInteger(const QByteArray& bytes) {
    const bool highBit = !bytes.isEmpty() && (static_cast<unsigned char>(bytes.front()) & 0x80) != 0;
    return derElement(0x02, highBit ? QByteArray(1, '\0') + bytes : bytes);
}

} // namespace

// Wraps the two numbers in the layout `d2i_PUBKEY` reads: a sequence of the algorithm and a bit
// string, which in turn holds the sequence of modulus and exponent.
QByteArray rsaSubjectPublicKeyInfo(const QByteArray& modulus, const QByteArray& exponent) {
    static const QByteArray rsaEncryption = QByteArray::fromHex("300d06092a864886f70d0101010500");
    const QByteArray rsaKey = derElement(0x30, unsignedInteger(modulus) + unsignedInteger(exponent));
    // The zero byte is the bit string's count of unused bits, not part of the key.
    const QByteArray bitString = derElement(0x03, QByteArray(1, '\0') + rsaKey);
    return derElement(0x30, rsaEncryption + bitString);
}

void KeyDeleter::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

// Returns null when either number is empty, is not strict base64url or makes no RSA key; the
// caller tells this apart from numbers that were not given.
PublicKey makeRSAPublicKey(QByteArrayView n, QByteArrayView e) {
    const auto modulus = base64UrlDecode(n);
    const auto exponent = base64UrlDecode(e);
    if (!modulus || !exponent || modulus->isEmpty() || exponent->isEmpty())
        return nullptr;
    const QByteArray info = rsaSubjectPublicKeyInfo(*modulus, *exponent);
    const auto* data = reinterpret_cast<const unsigned char*>(info.constData());
    // `d2i_PUBKEY` moves the pointer it is given past what it read, hence the separate `data`; the
    // key it returns is owned by `key` from here on.
    PublicKey key(d2i_PUBKEY(nullptr, &data, info.size()));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return nullptr;
    return key;
}

// Borrows the key. No padding is set, so OpenSSL uses its RSA default, PKCS #1 v1.5, which is the
// one RS256 requires.
bool verifyRS256(evp_pkey_st* key, QByteArrayView signedInput, QByteArrayView signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return false;
    // A mismatch gives 0 and some errors give a negative number, so the result must be compared
    // with 1 and not taken as a truth value.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(signedInput.data()),
                            static_cast<size_t>(signedInput.size())) == 1;
}

} // namespace identitytoken

using identitytoken::TokenError;

// The provider's keys by "kid", built once when the set arrives. A key listed without a usable "n"
// and "e" is kept as missing; one whose numbers make no key as refused.
struct IdentityTokenVerifier::KeySet {
    struct Entry {
        identitytoken::PublicKey key;
        bool hasNumbers = false;
    };
    std::map<QString, Entry> keys;
};

// What one verification needs after `verify` has returned. The callbacks share it, because the
// keys may arrive much later.
struct IdentityTokenVerifier::Check {
    QString kid;
    QByteArray signedInput;
    QByteArray signature;
    QByteArray payload;
    Expectations expectations;
    Completion completion;

    // `unchecked` marks a failure to get the keys, where the token itself was not judged.
    void fail(QString error, bool unchecked = false) { completion(Result{{}, std::move(error), unchecked}); }
    void fail(TokenError error) { fail(identitytoken::describe(error)); }
};

IdentityTokenVerifier::IdentityTokenVerifier(Configuration configuration, platform::net::NetworkSession& session,
                                             platform::Scheduler& scheduler)
    : configuration_(std::move(configuration)), session_(session), scheduler_(scheduler) {}

IdentityTokenVerifier::~IdentityTokenVerifier() {
    *alive_ = false;
}

// The completion can run before this returns: for a token refused on its form, or when the kept
// key set serves it.
void IdentityTokenVerifier::verify(const QString& token, const Expectations& expectations, Completion completion) {
    Q_ASSERT(scheduler_.isMainQueue());
    auto check = std::make_shared<Check>();
    check->expectations = expectations;
    check->completion = std::move(completion);

    const QByteArray text = token.toUtf8();
    const QList<QByteArray> pieces = text.split('.');
    // Empty pieces count, so "a.b." passes this test with an empty signature and fails when the
    // signature is checked.
    if (pieces.size() != 3)
        return check->fail(TokenError::malformedToken);
    // The header has to be read before anything is verified, since it names the key. It is used
    // for nothing but that and the algorithm test.
    const auto header = identitytoken::decodeJWTPart(pieces[0]);
    if (!header)
        return check->fail(TokenError::malformedToken);
    const QVariant kid = header->value(QStringLiteral("kid"));
    const QVariant alg = header->value(QStringLiteral("alg"));
    // Only RS256: "none" carries no signature, and HS256 would take the provider's public key as
    // the shared secret.
    if (kid.typeId() != QMetaType::QString || alg.typeId() != QMetaType::QString || alg.toString() != u"RS256")
        return check->fail(TokenError::unsupportedAlgorithm);
    const auto signature = identitytoken::base64UrlDecode(pieces[2]);
    if (!signature)
        return check->fail(TokenError::malformedToken);
    check->kid = kid.toString();
    // The signature covers the encoded text as sent, dot included. Encoding the parsed JSON again
    // could change spacing or order and break the match.
    check->signedInput = pieces[0] + '.' + pieces[1];
    check->signature = *signature;
    // Left encoded until the signature has been verified.
    check->payload = pieces[1];

    // Runs at once from the kept set, or from the fetch's answer while the verifier lives.
    const bool keptSetUsable = keySet_ && scheduler_.monotonicNow() < keySetExpiry_;
    // `keptSetUsable` is read before this call because the answer of a fetch replaces `keySet_`;
    // afterwards it could not be told whether the set was an old one or had just arrived.
    withKeySet(false, [this, check, keptSetUsable](std::shared_ptr<const KeySet> keys, QString error) {
        if (!error.isEmpty())
            return check->fail(std::move(error), true);
        // A set that was just fetched is final even when it lacks the key, so an unknown "kid"
        // does not cause fetch after fetch.
        if (!keptSetUsable || keys->keys.count(check->kid))
            return finishWithKeys(check, *keys);
        // A key the kept set does not know may have been rotated in since: ask once more.
        withKeySet(true, [this, check](std::shared_ptr<const KeySet> freshKeys, QString freshError) {
            if (!freshError.isEmpty())
                return check->fail(std::move(freshError), true);
            finishWithKeys(check, *freshKeys);
        });
    });
}

// Reports the first failure in a fixed order: key, signature, form of the payload, claims.
void IdentityTokenVerifier::finishWithKeys(const std::shared_ptr<Check>& check, const KeySet& keys) {
    const auto entry = keys.keys.find(check->kid);
    if (entry == keys.keys.end() || !entry->second.hasNumbers)
        return check->fail(TokenError::keyNotFound);
    if (!entry->second.key)
        return check->fail(TokenError::keyConstructionFailed);
    if (!identitytoken::verifyRS256(entry->second.key.get(), check->signedInput, check->signature))
        return check->fail(TokenError::signatureInvalid);
    const auto claims = identitytoken::decodeJWTPart(check->payload);
    if (!claims)
        return check->fail(TokenError::malformedToken);
    check->completion(checkClaims(*claims, check->expectations));
}

IdentityTokenVerifier::Result IdentityTokenVerifier::checkClaims(const QVariantMap& claims,
                                                                 const Expectations& expectations) const {
    const auto failure = [](TokenError error) { return Result{{}, identitytoken::describe(error), false}; };
    // A claim that is not a string counts as absent, so an "aud" given as an array does not match.
    // An absent claim compares unequal to any string.
    const auto text = [&claims](const char* name) -> std::optional<QString> {
        const QVariant value = claims.value(QLatin1String(name));
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    };
    const auto seconds = [&claims](const char* name) -> std::optional<double> {
        const QVariant value = claims.value(QLatin1String(name));
        if (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::LongLong &&
            value.typeId() != QMetaType::Int)
            return std::nullopt;
        const double number = value.toDouble();
        return std::isfinite(number) ? std::optional(number) : std::nullopt;
    };
    if (text("aud") != configuration_.audience)
        return failure(TokenError::invalidAudience);
    if (text("iss") != configuration_.issuer)
        return failure(TokenError::invalidIssuer);
    // Without `checkTimes`, "exp" and "iat" are not even required to be present.
    if (expectations.checkTimes) {
        const double now = std::chrono::duration<double>(scheduler_.wallNow().time_since_epoch()).count();
        const auto expiry = seconds("exp");
        // The skew favours the token: with "exp" 1000 and a skew of S seconds it is accepted until
        // the clock passes 1000 + S. A missing "exp" counts as expired.
        if (!expiry || *expiry + kClockSkewSeconds < now)
            return failure(TokenError::expired);
        const auto issuedAt = seconds("iat");
        if (!issuedAt)
            return failure(TokenError::missingIssuedAt);
        if (*issuedAt - kClockSkewSeconds > now)
            return failure(TokenError::issuedInFuture);
    }
    // Compared only when the caller expects one; a token that then carries none fails.
    if (expectations.nonce && text("nonce") != *expectations.nonce)
        return failure(TokenError::nonceMismatch);
    if (expectations.subject && text("sub") != *expectations.subject)
        return failure(TokenError::subjectMismatch);
    return Result{claims, {}, false};
}

// Passes `use` either a set and an empty error, or a null set and an error, so `use` must look at
// the error first. `fresh` skips the kept set but still joins a fetch that is already running.
void IdentityTokenVerifier::withKeySet(bool fresh,
                                       std::function<void(std::shared_ptr<const KeySet>, QString error)> use) {
    if (!fresh && keySet_ && scheduler_.monotonicNow() < keySetExpiry_)
        return use(keySet_, {});
    // Queued before the test of `fetching_`, so callers that come during a fetch are served by its
    // answer and start no second one.
    waiting_.push_back(std::move(use));
    if (fetching_)
        return;
    fetching_ = true;
    std::weak_ptr<bool> alive = alive_;
    platform::net::RequestOptions options;
    options.maxBodyBytes = kMaxKeySetBytes;
    session_.dataFromUrl(
        configuration_.keySetURL,
        [this, alive](const platform::net::DataResult& answer) {
            // The weak pointer expires with the verifier. An answer after that is dropped, and
            // checks that still waited get no completion.
            if (alive.lock())
                keySetArrived(answer);
        },
        options);
}

void IdentityTokenVerifier::keySetArrived(const platform::net::DataResult& answer) {
    // Cleared before the waiters run: one that asks for a fresh set would otherwise only queue
    // itself behind a fetch that has ended.
    fetching_ = false;
    // On an error the kept set and its expiry stay untouched, so it goes on serving until its time
    // is up.
    QString error = answer.error;
    std::shared_ptr<KeySet> keys;
    if (error.isEmpty() && answer.httpStatus != 200)
        error = QStringLiteral("Signing keys unavailable (HTTP %1).").arg(answer.httpStatus);
    if (error.isEmpty()) {
        keys = std::make_shared<KeySet>();
        const QJsonDocument document = QJsonDocument::fromJson(answer.body);
        const QJsonArray list = document.object().value(QStringLiteral("keys")).toArray();
        for (const QJsonValue& item : list) {
            const QJsonObject key = item.toObject();
            const QJsonValue kid = key.value(QStringLiteral("kid"));
            // The first entry of a "kid" wins; later ones with the same name are ignored.
            if (!kid.isString() || keys->keys.count(kid.toString()))
                continue;
            KeySet::Entry entry;
            const QJsonValue n = key.value(QStringLiteral("n"));
            const QJsonValue e = key.value(QStringLiteral("e"));
            entry.hasNumbers = n.isString() && e.isString();
            if (entry.hasNumbers)
                entry.key = identitytoken::makeRSAPublicKey(n.toString().toLatin1(), e.toString().toLatin1());
            keys->keys.emplace(kid.toString(), std::move(entry));
        }
        // The lifetime decides only whether later calls may reuse the set. The checks already
        // waiting get it even when it is zero.
        const platform::Duration lifetime = cacheLifetime(answer);
        if (lifetime > platform::Duration::zero()) {
            keySet_ = keys;
            // Monotonic time, so setting the system clock neither prolongs nor shortens the set's
            // life.
            keySetExpiry_ = scheduler_.monotonicNow() + lifetime;
        } else {
            // An earlier set goes too, since the newer answer has replaced it.
            keySet_.reset();
        }
    }
    // The waiters may start another fetch (a key the set lacked): hand over the list first.
    const auto waiting = std::exchange(waiting_, {});
    for (const auto& use : waiting)
        use(keys, error);
}

// "no-store" or "no-cache" ends the matter with zero, wherever it stands in the list. Otherwise
// "max-age" comes before "Expires", and an answer with neither is not kept.
platform::Duration IdentityTokenVerifier::cacheLifetime(const platform::net::DataResult& answer) {
    std::optional<qint64> maxAge;
    for (QByteArray directive : answer.header("Cache-Control").split(',')) {
        directive = directive.trimmed().toLower();
        if (directive == "no-store" || directive == "no-cache")
            return platform::Duration::zero();
        if (directive.startsWith("max-age=")) {
            bool ok = false;
            // Skips the eight characters of "max-age=". A value that is negative or no number is
            // ignored, as if the directive were absent.
            const qint64 value = directive.mid(8).toLongLong(&ok);
            if (ok && value >= 0)
                maxAge = value;
        }
    }
    if (maxAge) {
        bool ok = false;
        // Time the answer already spent in caches on the way counts against it: "max-age=3600"
        // with "Age: 600" leaves 3000 seconds, and a larger age than the maximum leaves none.
        const qint64 age = answer.header("Age").trimmed().toLongLong(&ok);
        const qint64 left = *maxAge - (ok && age > 0 ? age : 0);
        return std::chrono::seconds(std::max<qint64>(left, 0));
    }
    // HTTP dates are always in GMT ("Tue, 15 Dec 2026 12:00:00 GMT"), which Qt's RFC 2822 reader
    // takes as the offset "+0000".
    const auto date = [&answer](QByteArrayView name) {
        QString text = QString::fromLatin1(answer.header(name)).trimmed();
        if (text.endsWith(QStringLiteral(" GMT")))
            text = text.chopped(3) + QStringLiteral("+0000");
        return QDateTime::fromString(text, Qt::RFC2822Date);
    };
    const QDateTime expires = date("Expires");
    if (!expires.isValid())
        return platform::Duration::zero();
    const QDateTime sent = date("Date");
    // Measured from the server's own "Date" where there is one, so a wrong local clock does not
    // matter: sent at 12:00:00 and expiring at 12:05:00 gives 300 seconds. An expiry in the past
    // comes out negative and is raised to zero.
    const qint64 left = (sent.isValid() ? sent : QDateTime::currentDateTimeUtc()).secsTo(expires);
    return std::chrono::seconds(std::max<qint64>(left, 0));
}
