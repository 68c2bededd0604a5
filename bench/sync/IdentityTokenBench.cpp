// What checking one identity token costs once the provider's key set is kept (the case of every
// sign-in after the first within the set's cache lifetime): the split, the JSON of the header and
// the claims, the key's lookup, the RSA signature and the claims' checks. The floor is the bare
// RS256 signature check of the same token through OpenSSL on a prepared key.

#include "core/sync/IdentityToken.h"

#include "tests/support/TestIdentityProvider.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

namespace {

struct Fixture {
    Fixture() {
        LocalHttpsFeed::trustTestAuthority();
        provider.serveKeySet({{"Cache-Control", "max-age=3600"}});
        token = provider.sign(provider.token(QStringLiteral("bench-nonce")));
        // The first check fetches and keeps the key set.
        bool done = false;
        verifier.verify(token, {QStringLiteral("bench-nonce"), std::nullopt, true},
                        [&](const IdentityTokenVerifier::Result& result) {
                            ok = result.ok();
                            done = true;
                        });
        const QDeadlineTimer deadline(30000);
        while (!done && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QByteArray text = token.toLatin1();
        signedInput = text.left(text.lastIndexOf('.'));
        signature = *identitytoken::base64UrlDecode(text.mid(text.lastIndexOf('.') + 1));
        key = identitytoken::makeRSAPublicKey(TestIdentityProvider::base64Url(provider.modulus()),
                                              TestIdentityProvider::base64Url(provider.exponent()));
    }

    TestIdentityProvider provider;
    platform::net::NetworkSession session;
    IdentityTokenVerifier verifier{
        {QString::fromLatin1(TestIdentityProvider::kClientID), provider.issuer(), provider.keySetURL()},
        session,
        platform::Scheduler::shared()};
    QString token;
    bool ok = false;
    QByteArray signedInput;
    QByteArray signature;
    identitytoken::PublicKey key;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

void BM_TokenCheckWithKeptKeySet(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("the first check did not pass");
        return;
    }
    const qsizetype fetches = f.provider.feed().requests().size();
    bool passed = true;
    for (auto _ : state) {
        f.verifier.verify(f.token, {QStringLiteral("bench-nonce"), std::nullopt, true},
                          [&passed](const IdentityTokenVerifier::Result& result) { passed = passed && result.ok(); });
    }
    if (!passed || f.provider.feed().requests().size() != fetches)
        state.SkipWithError("a check failed or fetched the key set again");
}

// The floor: EVP_DigestVerify of the same signature on the key made once.
void BM_BareDigestVerify(benchmark::State& state) {
    Fixture& f = fixture();
    bool passed = true;
    for (auto _ : state) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, f.key.get());
        passed = passed && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(f.signature.constData()),
                                            static_cast<size_t>(f.signature.size()),
                                            reinterpret_cast<const unsigned char*>(f.signedInput.constData()),
                                            static_cast<size_t>(f.signedInput.size())) == 1;
        EVP_MD_CTX_free(context);
    }
    if (!passed)
        state.SkipWithError("the bare check failed");
}

const auto minimum = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
const auto maximum = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };

BENCHMARK(BM_BareDigestVerify)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TokenCheckWithKeptKeySet)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ReportAggregatesOnly(true);

} // namespace
