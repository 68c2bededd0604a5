/*
 * Checks sign-in token verification end to end: a test identity provider signs tokens and serves
 * its key set, and a real verifier fetches that set through a network session and answers
 * asynchronously. The fixture turns each answer into a plain return value by running the event
 * loop. Provider and verifier share one manual clock, so expiry and cache age depend on the
 * scheduler, not on real time. A table covers single faults in a token, further fixture tests
 * cover fetching and keeping the key set, and the last tests call the cache lifetime, base64url
 * and DER helpers directly.
 */
#include "core/sync/IdentityToken.h"

#include "platform/clock/ManualScheduler.h"
#include "tests/support/TestIdentityProvider.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using identitytoken::asn1Length;
using identitytoken::base64UrlDecode;
using Token = TestIdentityProvider::Token;

// Whole seconds since the epoch, the unit of the exp and iat claims. The provider's clock and the
// table's now both come through here, so they agree to the second.
qint64 secondsOf(platform::WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

class IdentityTokenTest : public testing::Test {
protected:
    // Runs once before a suite's first test. TokenTable inherits it, so the parameterised suite
    // trusts the test authority as well.
    static void SetUpTestSuite() { LocalHttpsFeed::trustTestAuthority(); }

    IdentityTokenVerifier::Configuration configuration() const {
        return {QString::fromLatin1(TestIdentityProvider::kClientID), provider.issuer(), provider.keySetURL()};
    }

    // Blocks until the completion has run or 20 seconds of real time have passed; the manual
    // scheduler does not move meanwhile. A second completion during the wait fails the test
    // instead of silently replacing the first answer.
    IdentityTokenVerifier::Result verify(const QString& token, const std::optional<QString>& nonce = {}) {
        std::optional<IdentityTokenVerifier::Result> result;
        verifier.verify(token, {nonce, std::nullopt, true}, [&](IdentityTokenVerifier::Result outcome) {
            EXPECT_FALSE(result) << "the completion ran twice";
            result = std::move(outcome);
        });
        const QDeadlineTimer deadline(20000);
        // The answer may already be there when the loop is reached, in which case no events are
        // processed. Otherwise each pass handles events for up to 50 ms and looks again.
        while (!result && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_TRUE(result) << "no answer in 20 s";
        // A timeout has already been recorded as a failure above; the placeholder error lets the
        // calling test finish without reading an empty optional.
        return result.value_or(IdentityTokenVerifier::Result{{}, QStringLiteral("no answer")});
    }

    // Counts requests for the key set since the fixture was built. Each test gets its own fixture,
    // so the count starts at zero.
    qsizetype keySetFetches() const { return provider_.feed().requests().count(QStringLiteral("/auth/keys")); }

    // The order of these members matters: the provider's clock reads the scheduler, and
    // configuration() reads the provider while the verifier is being built. The verifier comes
    // last, so it is also destroyed first, before the session and scheduler handed to it.
    platform::ManualScheduler scheduler;
    TestIdentityProvider provider_{[this] { return secondsOf(scheduler.wallNow()); }};
    const TestIdentityProvider& provider = provider_;
    platform::net::NetworkSession session;
    IdentityTokenVerifier verifier{configuration(), session, scheduler};
};

// One mutation of a valid token and what the check must answer: the claims' subject, or the
// exact text shown after "Sign in verification failed: ".
struct TokenCase {
    const char* name;
    std::function<QString(TestIdentityProvider&, qint64 now)> make;
    QString expected; // empty: accepted
    std::optional<QString> nonce = std::nullopt;
};

// Replaces or adds one claim before signing, so the signature covers the changed payload and a
// refusal can only come from the claim itself.
QString withClaim(TestIdentityProvider& provider, const QString& key, const QVariant& value) {
    Token token = provider.token(QStringLiteral("nonce-1"));
    token.claims.insert(key, value);
    return provider.sign(token);
}

// Does the same for a header field. Changing kid here changes only the name the token gives its
// key.
QString withHeader(TestIdentityProvider& provider, const QString& key, const QVariant& value) {
    Token token = provider.token(QStringLiteral("nonce-1"));
    token.header.insert(key, value);
    return provider.sign(token);
}

// The rows bracket the allowed clock skew: an exp 5 s in the past passes and 120 s does not, while
// an iat 30 s ahead passes and 300 s does not. Names become part of the gtest names, so they must
// be unique and hold only letters and digits.
const TokenCase kTokenCases[] = {
    {"valid", [](auto& p, qint64) { return p.sign(p.token(QStringLiteral("nonce-1"))); }, {}},
    {"expiredBy5sWithinSkew", [](auto& p, qint64 now) { return withClaim(p, QStringLiteral("exp"), now - 5); }, {}},
    {"expiredBy120s", [](auto& p, qint64 now) { return withClaim(p, QStringLiteral("exp"), now - 120); },
     QStringLiteral("Token has expired.")},
    {"expiryMissing",
     [](auto& p, qint64) {
         // A token without an expiry is treated as expired, not as one that lasts forever.
         Token token = p.token(QStringLiteral("nonce-1"));
         token.claims.remove(QStringLiteral("exp"));
         return p.sign(token);
     },
     QStringLiteral("Token has expired.")},
    {"issuedInTheFuture", [](auto& p, qint64 now) { return withClaim(p, QStringLiteral("iat"), now + 300); },
     QStringLiteral("Token was issued in the future.")},
    {"issuedSlightlyAheadWithinSkew",
     [](auto& p, qint64 now) { return withClaim(p, QStringLiteral("iat"), now + 30); },
     {}},
    {"otherAudience",
     [](auto& p, qint64) { return withClaim(p, QStringLiteral("aud"), QStringLiteral("app.other.client")); },
     QStringLiteral("Token audience mismatch.")},
    {"audienceAsArray",
     [](auto& p, qint64) {
         // The array holds the right client ID and is still refused: the audience has to be a
         // plain string.
         return withClaim(p, QStringLiteral("aud"), QStringList{QString::fromLatin1(TestIdentityProvider::kClientID)});
     },
     QStringLiteral("Token audience mismatch.")},
    {"otherIssuer",
     [](auto& p, qint64) { return withClaim(p, QStringLiteral("iss"), QStringLiteral("https://evil.example")); },
     QStringLiteral("Token issuer mismatch.")},
    {"unknownKid", [](auto& p, qint64) { return withHeader(p, QStringLiteral("kid"), QStringLiteral("rotated-out")); },
     QStringLiteral("Signing key not found.")},
    {"algNone",
     [](auto& p, qint64) {
         Token token = p.token(QStringLiteral("nonce-1"));
         token.header.insert(QStringLiteral("alg"), QStringLiteral("none"));
         const QString signed_ = p.sign(token);
         // Cuts just after the last dot, leaving an empty signature but still three segments, so
         // the refusal is about the algorithm and not the format.
         return signed_.left(signed_.lastIndexOf(u'.') + 1);
     },
     QStringLiteral("Unsupported signing algorithm.")},
    {"hs256WithThePublicKeyAsSecret",
     [](auto& p, qint64) {
         // Uses the public key's text as an HMAC secret. A verifier that let the header choose the
         // algorithm could accept such a token, since that key is public.
         Token token = p.token(QStringLiteral("nonce-1"));
         token.header.insert(QStringLiteral("alg"), QStringLiteral("HS256"));
         return TestIdentityProvider::signHS256(token, p.publicKeyPem());
     },
     QStringLiteral("Unsupported signing algorithm.")},
    {"noKid",
     [](auto& p, qint64) {
         Token token = p.token(QStringLiteral("nonce-1"));
         // A missing kid is refused together with the algorithm check, unlike an unknown kid,
         // which gets as far as the key lookup.
         token.header.remove(QStringLiteral("kid"));
         return p.sign(token);
     },
     QStringLiteral("Unsupported signing algorithm.")},
    {"wrongNonce", [](auto& p, qint64) { return p.sign(p.token(QStringLiteral("nonce-2"))); },
     QStringLiteral("Token nonce mismatch.")},
    {"noNonce", [](auto& p, qint64) { return p.sign(p.token()); }, QStringLiteral("Token nonce mismatch.")},
    {"nonceNotAskedFor", [](auto& p, qint64) { return p.sign(p.token()); }, {}, std::optional<QString>()},
    {"truncatedToTwoSegments",
     [](auto& p, qint64) {
         const QString token = p.sign(p.token(QStringLiteral("nonce-1")));
         // Drops the last dot along with the signature, so only header and payload remain.
         return token.left(token.lastIndexOf(u'.'));
     },
     QStringLiteral("Invalid token format.")},
    {"signatureCutToAnInvalidLength",
     [](auto& p, qint64) {
         // A 256-byte signature is 342 characters: one fewer leaves a length no base64 has.
         return p.sign(p.token(QStringLiteral("nonce-1"))).chopped(1);
     },
     QStringLiteral("Invalid token format.")},
    {"nonBase64UrlHeader",
     [](auto& p, qint64) {
         // section from index 1 keeps the valid payload and signature, so the characters + and *
         // in the header are the only fault.
         return QStringLiteral("eyJ+*.") + p.sign(p.token(QStringLiteral("nonce-1"))).section(u'.', 1);
     },
     QStringLiteral("Invalid token format.")},
    {"standardBase64InSignature",
     [](auto& p, qint64) {
         QString token = p.sign(p.token(QStringLiteral("nonce-1")));
         // Changes the last character but one, which keeps the length and the final character's
         // spare bits as they were. Only the + from the standard alphabet is wrong.
         return token.replace(token.size() - 2, 1, u'+');
     },
     QStringLiteral("Invalid token format.")},
    {"oneByteOfThePayloadChanged",
     [](auto& p, qint64) {
         Token token = p.token(QStringLiteral("nonce-1"));
         const QStringList parts = p.sign(token).split(u'.');
         token.claims.insert(QStringLiteral("sub"), QStringLiteral("001234.test-subject.0043"));
         // Joins the first token's header and signature to the payload of a second token whose
         // subject ends in 0043 instead of 0042. Every segment is well formed, so only the
         // signature check can refuse it.
         return parts[0] + u'.' + p.sign(token).section(u'.', 1, 1) + u'.' + parts[2];
     },
     QStringLiteral("Token signature is invalid.")},
    {"aThirdDotInTheSignature",
     [](auto& p, qint64) { return p.sign(p.token(QStringLiteral("nonce-1"))) + QStringLiteral(".x"); },
     QStringLiteral("Invalid token format.")},
};

class TokenTable : public IdentityTokenTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTable, AnswersWithItsExactText) {
    const TokenCase& tokenCase = GetParam();
    const QString token = tokenCase.make(provider_, secondsOf(scheduler.wallNow()));
    // Compares through string_view because comparing two const char pointers would compare
    // addresses. Only this row is verified without an expected nonce.
    const bool asksNonce = std::string_view(tokenCase.name) != "nonceNotAskedFor";
    const auto result = verify(token, asksNonce ? std::optional(QStringLiteral("nonce-1")) : std::nullopt);
    // An empty expected text also demands an empty error. Refused tokens must in addition hand
    // back no claims, so a caller cannot use the contents of a token that failed.
    EXPECT_EQ(result.error, tokenCase.expected);
    if (tokenCase.expected.isEmpty())
        EXPECT_EQ(result.claims.value(QStringLiteral("sub")).toString(), QStringLiteral("001234.test-subject.0042"));
    else
        EXPECT_TRUE(result.claims.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenTable, testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTokenTest, KeySetAnsweredWithAServerErrorRefusesTheToken) {
    provider_.serveKeySet({}, {}, 500);
    const auto result = verify(provider.sign(provider.token(QStringLiteral("n"))), QStringLiteral("n"));
    EXPECT_EQ(result.error, QStringLiteral("Signing keys unavailable (HTTP 500)."));
    EXPECT_TRUE(result.claims.isEmpty());
}

// The answer is valid JSON with status 200 but an array at the top level. It counts as a set
// without keys, so the error is the one for an unknown kid.
TEST_F(IdentityTokenTest, KeySetThatIsNotAKeyListFindsNoKey) {
    provider_.feed().serve("/auth/keys", {200, "[\"not an object\"]", {}, false});
    EXPECT_EQ(verify(provider.sign(provider.token())).error, QStringLiteral("Signing key not found."));
}

TEST_F(IdentityTokenTest, KeyWhoseNumbersMakeNoKeyIsReported) {
    provider_.serveKeySet({}, {"{\"kid\":\"broken\",\"n\":\"\",\"e\":\"AQAB\"}"});
    Token token = provider.token();
    // The kid matches the served entry, so the lookup succeeds and the error comes from building
    // the key.
    token.header.insert(QStringLiteral("kid"), QStringLiteral("broken"));
    EXPECT_EQ(verify(provider.sign(token)).error, QStringLiteral("Could not construct public key."));
}

TEST_F(IdentityTokenTest, ModulusAndExponentWithTheHighBitSetAreReadAsPositive) {
    QByteArray modulus;
    QByteArray exponent;
    Token token = provider.token();
    token.header.insert(QStringLiteral("kid"), QStringLiteral("high-bit"));
    const QString signed_ = TestIdentityProvider::signWithHighBitExponentKey(token, &modulus, &exponent);
    // These two checks guard the test's premise: without a high first bit in both numbers, it
    // would pass even if the sign were mishandled.
    ASSERT_GE(static_cast<unsigned char>(modulus.front()), 0x80);
    ASSERT_EQ(exponent, QByteArray::fromHex("8001"));
    // The key can be served only now, because the signing call above fills in modulus and
    // exponent.
    provider_.serveKeySet({}, {TestIdentityProvider::jwk(QStringLiteral("high-bit"), modulus, exponent)});
    const auto result = verify(signed_);
    EXPECT_EQ(result.error, QString());
}

TEST_F(IdentityTokenTest, TransportFailureOfTheKeySetIsPassedOn) {
    // Needs its own verifier because the key set address is fixed at construction. The test counts
    // on nothing listening on port 1 of the local host, so the connection is refused.
    IdentityTokenVerifier offline({QString::fromLatin1(TestIdentityProvider::kClientID), provider.issuer(),
                                   QUrl(QStringLiteral("https://127.0.0.1:1/auth/keys"))},
                                  session, scheduler);
    std::optional<IdentityTokenVerifier::Result> result;
    offline.verify(provider.sign(provider.token()), {}, [&](auto outcome) { result = outcome; });
    const QDeadlineTimer deadline(20000);
    while (!result && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok());
    // Looks only for the word, in any case, because the rest of the text comes from the transport.
    EXPECT_TRUE(result->error.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << result->error.toStdString();
}

TEST_F(IdentityTokenTest, KeySetIsKeptAsLongAsItsCacheHeadersAllow) {
    provider_.serveKeySet({{"Cache-Control", "public, max-age=600"}});
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    EXPECT_EQ(keySetFetches(), 1);
    // One second past max-age=600, the kept set is stale and the next token costs a second fetch.
    // The provider signs by the same clock, so the new token is not expired by the jump.
    scheduler.advance(platform::seconds(601));
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    EXPECT_EQ(keySetFetches(), 2);
}

// Without headers the lifetime is zero, as in the first row of the cacheLifetime table, so two
// tokens cost two fetches.
TEST_F(IdentityTokenTest, KeySetWithoutCacheHeadersIsFetchedForEveryToken) {
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    EXPECT_EQ(keySetFetches(), 2);
}

TEST_F(IdentityTokenTest, KeyRotatedInIsFoundDespiteTheKeptSet) {
    provider_.serveKeySet({{"Cache-Control", "max-age=3600"}});
    ASSERT_TRUE(verify(provider.sign(provider.token())).ok());
    QByteArray modulus;
    QByteArray exponent;
    Token token = provider.token();
    token.header.insert(QStringLiteral("kid"), QStringLiteral("rotated-in"));
    const QString signed_ = TestIdentityProvider::signWithHighBitExponentKey(token, &modulus, &exponent);
    // The verifier still holds the first set, good for 3600 s on a clock that does not move here.
    // Only the kid missing from that set makes it fetch again, which brings the count to 2.
    provider_.serveKeySet({{"Cache-Control", "max-age=3600"}},
                          {TestIdentityProvider::jwk(QStringLiteral("rotated-in"), modulus, exponent)});
    EXPECT_TRUE(verify(signed_).ok());
    EXPECT_EQ(keySetFetches(), 2);
    // A kid that no set holds costs one fetch per token, not a loop.
    Token unknown = provider.token();
    unknown.header.insert(QStringLiteral("kid"), QStringLiteral("never"));
    EXPECT_EQ(verify(provider.sign(unknown)).error, QStringLiteral("Signing key not found."));
    EXPECT_EQ(keySetFetches(), 3);
}

// Age is subtracted from max-age and the result stops at zero: 300 - 100 gives 200, 300 - 900
// gives 0. no-store beats a max-age beside it, and max-age beats Expires. With dates alone the
// lifetime is Expires minus Date, here one hour or 3600 s.
TEST(IdentityTokenCacheLifetime, FollowsTheAnswersHeaders) {
    struct Case {
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 seconds;
    };
    const Case cases[] = {
        {{}, 0},
        {{{"Cache-Control", "max-age=300"}}, 300},
        {{{"cache-control", "public, MAX-AGE=300"}, {"Age", "100"}}, 200},
        {{{"Cache-Control", "max-age=300"}, {"Age", "900"}}, 0},
        {{{"Cache-Control", "no-store, max-age=300"}}, 0},
        {{{"Cache-Control", "no-cache"}}, 0},
        {{{"Date", "Tue, 15 Dec 2026 12:00:00 GMT"}, {"Expires", "Tue, 15 Dec 2026 13:00:00 GMT"}}, 3600},
        {{{"Cache-Control", "max-age=60"},
          {"Date", "Tue, 15 Dec 2026 12:00:00 GMT"},
          {"Expires", "Tue, 15 Dec 2026 13:00:00 GMT"}},
         60},
        {{{"Expires", "0"}}, 0},
    };
    for (const Case& c : cases) {
        platform::net::DataResult answer;
        answer.headers = c.headers;
        EXPECT_EQ(IdentityTokenVerifier::cacheLifetime(answer), std::chrono::seconds(c.seconds))
            << c.headers.value(0).second.toStdString();
    }
}

// Two characters carry 12 bits, of which 8 make a byte and 4 are spare; three carry 18 with 2
// spare. Five characters leave a lone one with 6 bits, too few for a byte, so YWJjZ is refused.
// Padding, spaces and the standard alphabet's + and / are refused too.
TEST(IdentityTokenBase64Url, DecodesEveryValidRemainderAndNothingElse) {
    EXPECT_EQ(base64UrlDecode("YWJj"), QByteArray("abc"));
    EXPECT_EQ(base64UrlDecode("YWI"), QByteArray("ab"));
    EXPECT_EQ(base64UrlDecode("YQ"), QByteArray("a"));
    EXPECT_EQ(base64UrlDecode("-_8"), QByteArray::fromHex("fbff"));
    EXPECT_EQ(base64UrlDecode(""), QByteArray());
    EXPECT_FALSE(base64UrlDecode("YWJjZ"));
    EXPECT_FALSE(base64UrlDecode("+/8"));
    EXPECT_FALSE(base64UrlDecode("YQ=="));
    EXPECT_FALSE(base64UrlDecode("Y Q"));
    // One spelling per value: spare bits left set in the last character are another spelling of the
    // same bytes, and are refused.
    EXPECT_FALSE(base64UrlDecode("YR"));
    EXPECT_FALSE(base64UrlDecode("YWJ"));
    EXPECT_FALSE(base64UrlDecode("-_9"));
}

// Lengths up to 127 fit in one byte. Longer ones start with 0x80 plus the number of length bytes,
// then the length with its high byte first: 256 is 0x0100, two bytes, hence 82 01 00.
TEST(IdentityTokenDer, LengthsAndUnsignedIntegers) {
    EXPECT_EQ(asn1Length(127), QByteArray::fromHex("7f"));
    EXPECT_EQ(asn1Length(128), QByteArray::fromHex("8180"));
    EXPECT_EQ(asn1Length(256), QByteArray::fromHex("820100"));
    EXPECT_EQ(asn1Length(65536), QByteArray::fromHex("83010000"));
    // The exponent 0x8001 is the INTEGER 02 03 00 80 01, not a negative 02 02 80 01.
    const QByteArray info =
        identitytoken::rsaSubjectPublicKeyInfo(QByteArray::fromHex("c1"), QByteArray::fromHex("8001"));
    // The tail is a SEQUENCE of 9 bytes: 02 02 00 c1 for the modulus (4) and 02 03 00 80 01 for
    // the exponent (5). Both get a leading zero because their high bit is set.
    EXPECT_TRUE(info.endsWith(QByteArray::fromHex("3009020200c10203008001"))) << info.toHex().toStdString();
}

} // namespace
