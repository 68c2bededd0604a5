/*
 * Tests AppleAuthManager against a local identity provider: browser and native sign-in, refused
 * callbacks, restoring a stored account, sign-out and deletion. A sign-in leaves its page address
 * in opened, callbackFromProvider follows it to get the answer, and handleCallbackURL takes that
 * answer. Verification ends later, so tests run the event loop with waitFor before reading the
 * state. Managers made in one test share a keychain, so a second one acts as the app after a
 * restart. A last test covers the account settings by themselves.
 */
#include "core/sync/AppleAuthManager.h"
#include "core/sync/AccountSettings.h"

#include "platform/clock/ManualScheduler.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/support/TestIdentityProvider.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Token = TestIdentityProvider::Token;

// Drops the fraction of a second, since token times are whole seconds.
qint64 wallSeconds(platform::WallTime time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Everything logged while it lives.
class LogCapture {
public:
    LogCapture() {
        // Set before the handler goes in, because a message may arrive as soon as it is installed.
        lines_ = &text_;
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { *lines_ += message + u'\n'; });
    }
    // Puts the earlier handler back before text_ goes away, so no later message is written to it.
    ~LogCapture() { qInstallMessageHandler(previous_); }
    const QString& text() const { return text_; }

private:
    // Static because Qt takes a plain function as handler, which cannot capture the object. Two
    // captures alive at once would share this pointer, so use one at a time.
    static inline QString* lines_ = nullptr;
    QString text_;
    QtMessageHandler previous_ = nullptr;
};

class AppleAuthManagerTest : public testing::Test {
protected:
    // Runs before the first fixture of a suite is built, so the provider's certificate is accepted
    // from the first request on. CallbackTable is a suite of its own and runs it again.
    static void SetUpTestSuite() { LocalHttpsFeed::trustTestAuthority(); }

    // Every manager made here uses the fixture's scheduler, keychain and session and writes to the
    // same lists. The lambdas capture the fixture, so a manager must not outlive it.
    std::unique_ptr<AppleAuthManager> makeManager() {
        AppleAuthManager::Configuration configuration;
        configuration.clientID = QString::fromLatin1(TestIdentityProvider::kClientID);
        configuration.authorizeURL = provider.authorizeURL();
        configuration.redirectURI = QUrl(QStringLiteral("brenmoralix://auth/callback"));
        configuration.verification = {configuration.clientID, provider.issuer(), provider.keySetURL()};
        AppleAuthManager::Collaborators collaborators;
        collaborators.scheduler = &scheduler;
        collaborators.keychain = &keychain;
        collaborators.session = &session;
        collaborators.openURL = [this](const QUrl& url) {
            opened.append(url);
            // Read at the time of the call, so a test can change browserOpens after the manager
            // has been built.
            return browserOpens;
        };
        collaborators.fetchProfileName = [this](const QString& userID, auto done) {
            profileLookups.append(userID);
            // Answers before the lookup returns, so no test has to wait for the profile.
            done(profileName);
        };
        collaborators.deleteUserData = [this](const QString& userID, auto done) {
            deletions.append(userID);
            // Also answers at once, which lets the deletion test read its outcome right after the
            // call.
            done(cloudDeletionSucceeds, cloudDeletionSucceeds ? QString() : QStringLiteral("the database is offline"));
        };
        return std::make_unique<AppleAuthManager>(configuration, collaborators);
    }

    // Handles Qt events until the condition holds or 20 seconds of real time have passed. The
    // manual scheduler does not move here, so timeouts and retries need an explicit advance. The
    // condition is asked once more at the end, so a result that arrives with the deadline still
    // counts.
    template <typename Predicate> bool waitFor(Predicate done) {
        const QDeadlineTimer deadline(20000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return done();
    }

    // The browser's part: the provider's page answers with the callback, which the scheme's
    // handler hands to the manager.
    QUrl callbackFromProvider() {
        EXPECT_FALSE(opened.isEmpty());
        // Uses value instead of last, so an empty list gives an empty URL and the failed check
        // above is reported without a crash.
        return TestIdentityProvider::followAuthorization(opened.value(opened.size() - 1));
    }

    // Works on the fixture's manager, even if it is already signed in. A failing ASSERT leaves
    // only this helper; the test that called it goes on.
    void signInThroughProvider() {
        manager->signIn();
        manager->handleCallbackURL(callbackFromProvider());
        ASSERT_TRUE(waitFor([&] { return !manager->isLoading(); }));
        ASSERT_TRUE(manager->isSignedIn()) << manager->errorMessage().value_or(QString()).toStdString();
    }

    std::optional<QString> stored(const QString& key) { return keychain.read(AppleAuthManager::kKeychainService, key); }

    void expectNothingStored() {
        for (const QString& key : {AppleAuthManager::kUserIDKey, AppleAuthManager::kDisplayNameKey,
                                   AppleAuthManager::kEmailKey, AppleAuthManager::kIdentityTokenKey})
            EXPECT_FALSE(stored(key)) << key.toStdString();
    }

    // Reads the most recently opened page, so signIn must have opened one; last() on an empty list
    // is not allowed. A later signIn changes the answer.
    QString pendingState() const { return QUrlQuery(opened.last()).queryItemValue(QStringLiteral("state")); }
    QString pendingNonce() const { return QUrlQuery(opened.last()).queryItemValue(QStringLiteral("nonce")); }

    platform::ManualScheduler scheduler;
    // The provider dates its tokens by the manual clock, so advancing the scheduler makes tokens
    // it has already issued older.
    TestIdentityProvider provider{[this] { return wallSeconds(scheduler.wallNow()); }};
    platform::net::NetworkSession session;
    // Each test gets a new fixture and with it a new folder, so the keychain starts empty.
    QTemporaryDir folder;
    platform::keychain::FileKeychain fileKeychain{folder.filePath(QStringLiteral("keychain.json"))};
    KeychainHelper keychain{fileKeychain};
    QList<QUrl> opened;
    bool browserOpens = true;
    // Empty means that the profile has no name to offer.
    std::optional<QString> profileName;
    QStringList profileLookups;
    QStringList deletions;
    bool cloudDeletionSucceeds = true;
    // Declared last, because makeManager uses the members above; they are built before the manager
    // and destroyed after it.
    std::unique_ptr<AppleAuthManager> manager = makeManager();
};

TEST_F(AppleAuthManagerTest, WebSignInOpensTheProvidersPageAndStoresTheVerifiedAccount) {
    manager->signIn();
    EXPECT_TRUE(manager->isLoading());
    ASSERT_EQ(opened.size(), 1);
    const QUrlQuery query(opened[0]);
    QStringList keys;
    // The items come in the order of the address, so the comparison below fixes the order of the
    // parameters too.
    for (const auto& [key, value] : query.queryItems())
        keys.append(key);
    EXPECT_EQ(keys, (QStringList{"client_id", "redirect_uri", "response_type", "response_mode", "state", "nonce"}));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("response_type"), QUrl::FullyDecoded),
              QStringLiteral("code id_token"));
    // 64 lower-case hex digits, which is 32 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(pendingState()).hasMatch());
    // The state ties a callback to its sign-in and the nonce ties the token to it, so one value
    // must not serve as both.
    EXPECT_NE(pendingState(), pendingNonce());

    manager->handleCallbackURL(callbackFromProvider());
    ASSERT_TRUE(waitFor([&] { return !manager->isLoading(); }));
    EXPECT_TRUE(manager->isSignedIn());
    EXPECT_EQ(manager->userID(), QStringLiteral("001234.test-subject.0042"));
    EXPECT_EQ(manager->userEmail(), QStringLiteral("jane.doe@example.com"));
    // No stored name and no profile name: the address stands in.
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("jane.doe@example.com"));
    // One lookup, made with the identifier taken from the token.
    EXPECT_EQ(profileLookups, QStringList{QStringLiteral("001234.test-subject.0042")});
    EXPECT_TRUE(stored(AppleAuthManager::kIdentityTokenKey));
    EXPECT_FALSE(manager->errorMessage());
}

TEST_F(AppleAuthManagerTest, TheProfilesNameReplacesTheAddressAndAStoredNameIsKept) {
    profileName = QStringLiteral("Jane");
    signInThroughProvider();
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("Jane"));
    EXPECT_EQ(stored(AppleAuthManager::kDisplayNameKey), QStringLiteral("Jane"));

    // A typed name is stored and wins over the profile. The second sign-in finds it and asks for
    // no profile, so the count stays at 1.
    manager->updateDisplayName(QStringLiteral("Janey"));
    signInThroughProvider();
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("Janey"));
    EXPECT_EQ(profileLookups.size(), 1);
}

// A callback the manager must refuse, with the exact text shown and nothing stored.
struct CallbackCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Makes the callback from the pending sign-in's state and nonce.
    std::function<QUrl(AppleAuthManagerTest&, TestIdentityProvider&, const QString& state, const QString& nonce)> make;
    // Compared as a whole, so a change of wording in the manager shows up here.
    QString message;
};

QUrl callbackURL(const QString& fragment) {
    QUrl url(QStringLiteral("brenmoralix://auth/callback"));
    // StrictMode takes the fragment as written, whereas the tolerant mode would repair stray
    // percent signs.
    url.setFragment(fragment, QUrl::StrictMode);
    return url;
}

QUrl withToken(const QString& token, const QString& state) {
    // Both values are filled in by one call, so a percent sign inside the token cannot be taken
    // for the second place marker.
    return callbackURL(QStringLiteral("id_token=%1&state=%2").arg(token, state));
}

// Changes one claim before signing. The signature is therefore genuine and the claim alone is the
// reason for the refusal.
QUrl withClaim(TestIdentityProvider& p, const QString& state, const QString& nonce, const QString& key,
               const QVariant& value) {
    Token token = p.token(nonce);
    token.claims.insert(key, value);
    return withToken(p.sign(token), state);
}

// Takes the time from the issue time of a fresh token, which follows the manual clock and not the
// machine's.
qint64 providerNow(TestIdentityProvider& p) {
    return p.token().claims.value(QStringLiteral("iat")).toLongLong();
}

const CallbackCase kCallbackCases[] = {
    {"noFragmentNoQuery",
     [](auto&, auto&, auto&, auto&) { return QUrl(QStringLiteral("brenmoralix://auth/callback")); },
     QStringLiteral("Sign in failed: state mismatch (possible CSRF).")},
    {"otherState",
     [](auto&, auto& p, auto&, auto& nonce) { return withToken(p.sign(p.token(nonce)), QStringLiteral("forged")); },
     QStringLiteral("Sign in failed: state mismatch (possible CSRF).")},
    {"emptyState", [](auto&, auto& p, auto&, auto& nonce) { return withToken(p.sign(p.token(nonce)), QString()); },
     QStringLiteral("Sign in failed: state mismatch (possible CSRF).")},
    {"noIdToken", [](auto&, auto&, auto& state, auto&) { return callbackURL(QStringLiteral("code=x&state=") + state); },
     QStringLiteral("Sign in failed: missing id_token in response.")},
    {"expiredBy120s",
     [](auto&, auto& p, auto& state, auto& nonce) {
         // The manual clock stands still in these tests, so the token expired exactly 120 seconds
         // before it is checked.
         return withClaim(p, state, nonce, QStringLiteral("exp"), providerNow(p) - 120);
     },
     QStringLiteral("Sign in verification failed: Token has expired.")},
    {"otherAudience",
     [](auto&, auto& p, auto& state, auto& nonce) {
         return withClaim(p, state, nonce, QStringLiteral("aud"), QStringLiteral("app.other"));
     },
     QStringLiteral("Sign in verification failed: Token audience mismatch.")},
    {"wrongNonce",
     [](auto&, auto& p, auto& state, auto&) { return withToken(p.sign(p.token(QStringLiteral("replayed"))), state); },
     QStringLiteral("Sign in verification failed: Token nonce mismatch.")},
    {"hs256Forgery",
     [](auto&, auto& p, auto& state, auto& nonce) {
         // Signed by HMAC with the provider's public key as the secret. A verifier that let the
         // token's header choose the algorithm would accept this, although anyone can know that
         // key.
         Token token = p.token(nonce);
         token.header.insert(QStringLiteral("alg"), QStringLiteral("HS256"));
         return withToken(TestIdentityProvider::signHS256(token, p.publicKeyPem()), state);
     },
     QStringLiteral("Sign in verification failed: Unsupported signing algorithm.")},
    {"noIssuedAt",
     [](auto&, auto& p, auto& state, auto& nonce) {
         Token token = p.token(nonce);
         // Leaves the signature and the other claims in order, so a missing time has to be noticed
         // in its own right.
         token.claims.remove(QStringLiteral("iat"));
         return withToken(p.sign(token), state);
     },
     QStringLiteral("Sign in verification failed: Token has no issue time.")},
    {"noSubject",
     [](auto&, auto& p, auto& state, auto& nonce) {
         Token token = p.token(nonce);
         token.claims.remove(QStringLiteral("sub"));
         return withToken(p.sign(token), state);
     },
     QStringLiteral("Sign in failed: missing user identifier in token.")},
};

class CallbackTable : public AppleAuthManagerTest, public testing::WithParamInterface<CallbackCase> {};

TEST_P(CallbackTable, IsRefusedWithItsTextAndStoresNothing) {
    manager->signIn();
    // The callback can be made only after signIn, because the state and nonce are read from the
    // page it opened.
    manager->handleCallbackURL(GetParam().make(*this, provider, pendingState(), pendingNonce()));
    // Tokens with the right state are refused after verification, which may have to fetch the keys
    // first. A wrong state ends the loading too.
    ASSERT_TRUE(waitFor([&] { return !manager->isLoading(); }));
    EXPECT_EQ(manager->errorMessage(), GetParam().message);
    EXPECT_FALSE(manager->isSignedIn());
    expectNothingStored();
}

INSTANTIATE_TEST_SUITE_P(Cases, CallbackTable, testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppleAuthManagerTest, ACallbackIsTakenOnceAndOnlyForTheLatestSignIn) {
    manager->signIn();
    const QUrl first = callbackFromProvider();
    // Starting again replaces the pending state, so the genuine answer to the first page no longer
    // matches.
    manager->signIn();
    manager->handleCallbackURL(first);
    ASSERT_TRUE(waitFor([&] { return !manager->isLoading(); }));
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in failed: state mismatch (possible CSRF)."));

    manager->signIn();
    const QUrl answer = callbackFromProvider();
    manager->handleCallbackURL(answer);
    ASSERT_TRUE(waitFor([&] { return manager->isSignedIn(); }));
    manager->signOut();
    // The state was used up by the successful sign-in, so the same URL is now refused. The refusal
    // comes within the call, so nothing is waited for.
    manager->handleCallbackURL(answer);
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in failed: state mismatch (possible CSRF)."));
    EXPECT_FALSE(manager->isSignedIn());
    expectNothingStored();
}

TEST_F(AppleAuthManagerTest, AStrayCallbackWhileSignedInLeavesNoErrorBehindASignOut) {
    signInThroughProvider();
    // The same answer again, as a replay or a second tab would bring it.
    manager->handleCallbackURL(TestIdentityProvider::followAuthorization(opened.last()));
    // A refused callback must not end the session that is already there.
    EXPECT_TRUE(manager->isSignedIn());
    manager->signOut();
    EXPECT_FALSE(manager->isSignedIn());
    EXPECT_EQ(manager->errorMessage(), std::nullopt) << "no failure to show under the sign-in button";
}

TEST_F(AppleAuthManagerTest, AWaitingSignInCanBeCancelledOrEndedByAnAnswerThatCouldNotBeHandedOver) {
    manager->signIn();
    // Fetched before the cancel, so the answer is genuine and only comes too late.
    const QUrl answer = callbackFromProvider();
    manager->cancelSignIn();
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->errorMessage(), std::nullopt);
    // Its answer, should it still come, is refused.
    manager->handleCallbackURL(answer);
    ASSERT_TRUE(waitFor([&] { return !manager->isLoading(); }));
    EXPECT_FALSE(manager->isSignedIn());
    expectNothingStored();

    manager->signIn();
    // Ends the wait at once with a text of its own, without any callback to look at.
    manager->callbackNotHandedOver();
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->errorMessage(),
              QStringLiteral("Sign in failed: the answer from the sign-in page was too long to be handed over."));
    // With no sign-in waiting, nothing changes.
    manager->signIn();
    manager->cancelSignIn();
    manager->callbackNotHandedOver();
    EXPECT_EQ(manager->errorMessage(), std::nullopt);
}

// Any page can open a brenmoralix: address with a state of its choosing while the user signs in: it is
// refused, and the provider's real answer that follows is still taken.
TEST_F(AppleAuthManagerTest, ACraftedCallbackDoesNotSpoilTheSignInThatWaits) {
    manager->signIn();
    const QUrl answer = callbackFromProvider();
    // The signature and the nonce are right and the state alone is wrong, so the state has to be
    // enough for a refusal.
    manager->handleCallbackURL(withToken(provider.sign(provider.token(pendingNonce())), QStringLiteral("forged")));
    manager->handleCallbackURL(QUrl(QStringLiteral("brenmoralix://auth/callback")));
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in failed: state mismatch (possible CSRF)."));
    // A mismatch shows its text and ends the loading, but it must leave the pending state in
    // place, or this answer would be refused too.
    manager->handleCallbackURL(answer);
    ASSERT_TRUE(waitFor([&] { return manager->isSignedIn(); }))
        << manager->errorMessage().value_or(QString()).toStdString();
}

TEST(AppleAuthCallbackParameters, FragmentFirstThenQueryWithValuesDecoded) {
    // The fragment wins over the query, so no q is left. Within it the last state counts, which
    // gives g, and a%2Eb is decoded to a.b. The empty pair, the name without a value and the value
    // without a name are dropped, leaving two entries.
    const auto parameters = AppleAuthManager::callbackParameters(
        QUrl(QStringLiteral("brenmoralix://cb?state=q&id_token=q#state=f&id_token=a%2Eb&&x=&=y&state=g")));
    EXPECT_EQ(parameters.value(QStringLiteral("state")), QStringLiteral("g"));
    EXPECT_EQ(parameters.value(QStringLiteral("id_token")), QStringLiteral("a.b"));
    EXPECT_FALSE(parameters.contains(QStringLiteral("x")));
    EXPECT_EQ(parameters.size(), 2);
    // Without a fragment the query is read instead.
    EXPECT_EQ(AppleAuthManager::callbackParameters(QUrl(QStringLiteral("brenmoralix://cb?state=q")))
                  .value(QStringLiteral("state")),
              QStringLiteral("q"));
}

TEST_F(AppleAuthManagerTest, AStoredAccountCountsOnlyOnceItsTokenVerifies) {
    signInThroughProvider();
    auto restarted = makeManager();
    // The stored token is still being verified when the constructor returns, so the account must
    // not count yet.
    EXPECT_FALSE(restarted->isSignedIn());
    ASSERT_TRUE(waitFor([&] { return restarted->isSignedIn(); }));
    EXPECT_EQ(restarted->userEmail(), QStringLiteral("jane.doe@example.com"));

    // An identifier written without the token that proved it is no account.
    restarted->signOut();
    keychain.save(QStringLiteral("001234.planted"), AppleAuthManager::kKeychainService, AppleAuthManager::kUserIDKey);
    auto planted = makeManager();
    // Without a token there is nothing to verify, so the answer is expected at once and not after
    // a wait.
    EXPECT_FALSE(planted->isSignedIn());
    EXPECT_FALSE(planted->userID());

    // A genuine token of another user does not vouch for the stored identifier.
    keychain.save(QStringLiteral("001234.planted"), AppleAuthManager::kKeychainService, AppleAuthManager::kUserIDKey);
    // This token verifies, but its subject is 001234.test-subject.0042 and not the planted
    // identifier. The identifier was written again just before, so this part does not rely on what
    // the previous manager did with it.
    keychain.save(provider.sign(provider.token()), AppleAuthManager::kKeychainService,
                  AppleAuthManager::kIdentityTokenKey);
    auto mismatched = makeManager();
    // The wait is for the identifier to go, since no message or sign-in is expected.
    ASSERT_TRUE(waitFor([&] { return !mismatched->userID(); }));
    EXPECT_FALSE(mismatched->isSignedIn());
}

TEST_F(AppleAuthManagerTest, AStoredAccountIsCheckedAgainWhenTheKeysCouldNotBeFetched) {
    signInThroughProvider();
    scheduler.advance(platform::seconds(7200)); // the token is long expired: the account is not
    // The server answers with an error, so the token can be neither confirmed nor refused.
    provider.serveKeySet({}, {}, 503);
    auto restarted = makeManager();
    const auto fetches = [&] { return provider.feed().requests().count(QStringLiteral("/auth/keys")); };
    const qsizetype before = fetches();
    ASSERT_TRUE(waitFor([&] { return fetches() > before && restarted->isSignedIn() == false; }));
    // Wait until the retry is scheduled. Advancing earlier would move the clock past nothing, and
    // the retry would then lie beyond the time reached.
    ASSERT_TRUE(waitFor([&] { return scheduler.pendingCount() > 0; }));
    // A failed fetch says nothing against the account, so it stays stored for the next attempt.
    EXPECT_TRUE(stored(AppleAuthManager::kUserIDKey));
    provider.serveKeySet();
    scheduler.advance(AppleAuthManager::kRestoreRetry);
    ASSERT_TRUE(waitFor([&] { return restarted->isSignedIn(); }));
}

TEST_F(AppleAuthManagerTest, NativeCredentialIsVerifiedBeforeItIsStored) {
    const QString token = provider.sign(provider.token());
    // The token is genuine, but the credential names another user than the token's subject.
    manager->handleCompletion(AppleAuthManager::NativeCredential{QStringLiteral("someone-else"), QStringLiteral("Jane"),
                                                                 QStringLiteral("Doe"), std::nullopt, token});
    // No signIn came before, so the wait looks for the message and not for the end of loading.
    ASSERT_TRUE(waitFor([&] { return manager->errorMessage().has_value(); }));
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in verification failed: Token subject mismatch."));
    expectNothingStored();

    // The same token with the matching user is accepted: the earlier refusal leaves nothing behind
    // that blocks it.
    manager->handleCompletion(AppleAuthManager::NativeCredential{QStringLiteral("001234.test-subject.0042"),
                                                                 QStringLiteral("Jane"), QStringLiteral("Doe"),
                                                                 std::nullopt, token});
    ASSERT_TRUE(waitFor([&] { return manager->isSignedIn(); }));
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("Jane Doe"));
    // The credential brought both names, so the profile is not asked.
    EXPECT_TRUE(profileLookups.isEmpty());
}

TEST_F(AppleAuthManagerTest, NativeCredentialWithAGivenNameAloneBringsNoName) {
    manager->handleCompletion(AppleAuthManager::NativeCredential{QStringLiteral("001234.test-subject.0042"),
                                                                 QStringLiteral("Jane"), std::nullopt, std::nullopt,
                                                                 provider.sign(provider.token())});
    ASSERT_TRUE(waitFor([&] { return manager->isSignedIn(); }));
    // A given name alone makes no display name, and the credential has no address to stand in. The
    // profile is asked, but profileName is empty here.
    EXPECT_FALSE(manager->userDisplayName());
    EXPECT_EQ(profileLookups.size(), 1);
}

TEST_F(AppleAuthManagerTest, SystemErrorsShowTheirCodeAndACancelKeepsTheLastMessage) {
    // The first field marks an error from the system. Such an error is shown by its number, and
    // its own text is left out.
    manager->handleCompletion(AppleAuthManager::AuthorizationError{true, 1004, QStringLiteral("failed")});
    EXPECT_TRUE(manager->isSystemAuthError());
    EXPECT_EQ(manager->errorMessage(),
              QStringLiteral("Sign in with Apple failed (error 1004). See troubleshooting steps below."));
    // The system's code 1001 is a cancel by the user, so both the message and the flag of the
    // earlier failure stay.
    manager->handleCompletion(AppleAuthManager::AuthorizationError{true, 1001, QStringLiteral("cancelled")});
    EXPECT_TRUE(manager->isSystemAuthError());
    EXPECT_EQ(manager->errorMessage(),
              QStringLiteral("Sign in with Apple failed (error 1004). See troubleshooting steps below."));
    // The same number without the system flag is not a cancel: its text is shown as it is and the
    // flag is cleared.
    manager->handleCompletion(AppleAuthManager::AuthorizationError{false, 1001, QStringLiteral("The sheet closed.")});
    EXPECT_FALSE(manager->isSystemAuthError());
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("The sheet closed."));
}

TEST_F(AppleAuthManagerTest, ABrowserThatDoesNotOpenOrNeverAnswersEndsTheWait) {
    browserOpens = false;
    manager->signIn();
    // A failed opening is known at once, so the loading ends within signIn.
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in failed: the browser could not be opened."));

    browserOpens = true;
    manager->signIn();
    // The timeout runs on the manual scheduler, so it fires during this call.
    scheduler.advance(AppleAuthManager::kSignInTimeout);
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Sign in failed: no answer from the sign-in page."));
}

TEST_F(AppleAuthManagerTest, DisplayNameIsTrimmedOfAllWhiteSpaceAndLimited) {
    signInThroughProvider();
    manager->updateDisplayName(QStringLiteral("  \t\n  "));
    // White space alone trims to nothing and must not replace the name shown.
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("jane.doe@example.com"));
    manager->updateDisplayName(QStringLiteral("  Jane \r\n"));
    EXPECT_EQ(manager->userDisplayName(), QStringLiteral("Jane"));
    EXPECT_EQ(stored(AppleAuthManager::kDisplayNameKey), QStringLiteral("Jane"));
    // Longer than the limit, so it is cut to exactly that length.
    manager->updateDisplayName(QString(200, u'x'));
    EXPECT_EQ(manager->userDisplayName()->size(), AppleAuthManager::kMaxDisplayNameLength);
    // A character of two UTF-16 units at the limit is not cut in half.
    const QString emoji = QString(AppleAuthManager::kMaxDisplayNameLength - 1, u'x') + QString::fromUtf8("😀");
    EXPECT_EQ(AppleAuthManager::normalizedDisplayName(emoji),
              QString(AppleAuthManager::kMaxDisplayNameLength - 1, u'x'));
}

TEST_F(AppleAuthManagerTest, SignOutForgetsEverything) {
    signInThroughProvider();
    manager->signOut();
    EXPECT_FALSE(manager->isSignedIn());
    EXPECT_FALSE(manager->userDisplayName());
    EXPECT_FALSE(manager->userEmail());
    expectNothingStored();
}

TEST_F(AppleAuthManagerTest, AFailedCloudDeletionKeepsTheAccountForARetry) {
    signInThroughProvider();
    cloudDeletionSucceeds = false;
    // Stays empty until the callback has run, which tells a missing answer from a negative one.
    std::optional<std::pair<bool, QString>> outcome;
    manager->deleteAccount([&](bool deleted, QString error) { outcome = {deleted, error}; });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->first);
    EXPECT_EQ(outcome->second, QStringLiteral("the database is offline"));
    // Local data must outlast a failed deletion, or the user could no longer ask for the cloud
    // data to be removed.
    EXPECT_TRUE(manager->isSignedIn());
    EXPECT_TRUE(stored(AppleAuthManager::kUserIDKey));

    cloudDeletionSucceeds = true;
    manager->deleteAccount([&](bool deleted, QString error) { outcome = {deleted, error}; });
    // The outcome still held false from the first attempt, so true shows that the second one
    // answered.
    EXPECT_TRUE(outcome->first);
    EXPECT_FALSE(manager->isSignedIn());
    expectNothingStored();
    EXPECT_EQ(deletions.size(), 2);

    // Cleared, because the true of the last attempt would otherwise hide a callback that does not
    // run.
    outcome.reset();
    // With nobody signed in, deletion reports success without asking the cloud, so the count stays
    // at 2.
    manager->deleteAccount([&](bool deleted, QString) { outcome = {deleted, {}}; });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->first);
    EXPECT_EQ(deletions.size(), 2);
}

TEST_F(AppleAuthManagerTest, NamesAndAddressesNeverReachTheLog) {
    // Starts before the sign-in, so the messages of the whole course are caught, from the first
    // sign-in to the restored account's sign-out.
    LogCapture log;
    profileName = QStringLiteral("Jane Profile");
    signInThroughProvider();
    manager->updateDisplayName(QStringLiteral("Jane Typed"));
    auto restarted = makeManager();
    ASSERT_TRUE(waitFor([&] { return restarted->isSignedIn(); }));
    restarted->signOut();
    // The log may hold the first eight characters of the identifier. This check also proves that
    // messages are being caught; with an empty log the checks below would pass for nothing.
    EXPECT_TRUE(log.text().contains(QStringLiteral("signed in as 001234.t")));
    for (const char* secret : {"Jane", "jane.doe", "example.com"})
        EXPECT_FALSE(log.text().contains(QLatin1String(secret))) << secret;
}

TEST(AccountSettings, ProviderComesFromThePreferencesAndMustBeAnHttpsOrigin) {
    struct Case {
        // No value means that the preference is not set at all.
        std::optional<QString> provider;
        // A single slash at the end is dropped and a port is kept. Plain http, a longer path or a
        // user name makes the value unusable, and the default provider takes its place.
        QString origin;
    };
    const Case cases[] = {
        {std::nullopt, QStringLiteral("https://appleid.apple.com")},
        {QStringLiteral("https://id.example.com:8443"), QStringLiteral("https://id.example.com:8443")},
        {QStringLiteral("https://id.example.com/"), QStringLiteral("https://id.example.com")},
        {QStringLiteral("http://id.example.com"), QStringLiteral("https://appleid.apple.com")},
        {QStringLiteral("https://id.example.com/other/path"), QStringLiteral("https://appleid.apple.com")},
        {QStringLiteral("https://user@id.example.com"), QStringLiteral("https://appleid.apple.com")},
    };
    for (const Case& c : cases) {
        platform::MemoryPreferences preferences;
        if (c.provider)
            preferences.setString(devicesync::kAccountProviderKey, *c.provider);
        const auto configuration =
            devicesync::accountConfiguration(preferences, QUrl(QStringLiteral("https://brenmoralix.app/callback")));
        EXPECT_EQ(configuration.verification.issuer, c.origin) << c.provider.value_or(QString()).toStdString();
        // The sign-in page, the keys and the issuer are built from one origin, so a changed
        // preference moves all three together.
        EXPECT_EQ(configuration.authorizeURL, QUrl(c.origin + QStringLiteral("/auth/authorize")));
        EXPECT_EQ(configuration.verification.keySetURL, QUrl(c.origin + QStringLiteral("/auth/keys")));
        EXPECT_EQ(configuration.redirectURI, QUrl(QStringLiteral("https://brenmoralix.app/callback")));
    }
}

} // namespace
