/*
 * Runs the account's life cycle: browser or native sign-in, restoring at start, sign-out and
 * deletion. Each path to a signed-in state passes a token through the verifier first; new sign-ins
 * then store it through signedIn, while a restore only reads what is stored. The work is
 * asynchronous, so callbacks hold a weak reference to alive_, and most also compare a captured
 * generation_ with the current one, which drops answers that a later action has overtaken. The
 * pending state and nonce tie a browser answer to the attempt that asked for it. Changes reach the
 * user interface through the single stateChanged signal.
 */
#include "core/sync/AppleAuthManager.h"

#include "platform/crypto/Crypto.h"

#include <QUrlQuery>
#include <QUuid>

// These names address entries already saved in users' keychains. After a change to the service or
// the identifier key, restoreSignIn would find no account.
const QString AppleAuthManager::kKeychainService = QStringLiteral("app.brenmoralix.appleauth");
const QString AppleAuthManager::kUserIDKey = QStringLiteral("apple_user_id");
const QString AppleAuthManager::kDisplayNameKey = QStringLiteral("apple_display_name");
const QString AppleAuthManager::kEmailKey = QStringLiteral("apple_email");
const QString AppleAuthManager::kIdentityTokenKey = QStringLiteral("apple_identity_token");

namespace {

QString prefix(const QString& userID) {
    return userID.left(8);
}

// Treats an empty text as absent, so that the fallbacks in signedIn move on to the next candidate
// instead of settling on a blank name or address.
std::optional<QString> nonEmpty(std::optional<QString> text) {
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

// The verifier is built from the members, not from the parameters, which have been moved from by
// then; configuration_ and c_ must therefore stay declared before it. Session, scheduler and
// keychain must be non-null, since the first two are dereferenced here and restoreSignIn reads the
// keychain at once.
AppleAuthManager::AppleAuthManager(Configuration configuration, Collaborators collaborators, QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), c_(std::move(collaborators)),
      verifier_(configuration_.verification, *c_.session, *c_.scheduler) {
    restoreSignIn();
}

// alive_ is declared last and so destroyed first: weak references held by callbacks have expired
// before the verifier and the other members go.
AppleAuthManager::~AppleAuthManager() {
    *alive_ = false;
    signInTimeout_.cancel();
    restoreRetry_.cancel();
}

std::optional<QString> AppleAuthManager::userID() const {
    return nonEmpty(c_.keychain->read(kKeychainService, kUserIDKey));
}

void AppleAuthManager::publish() {
    emit stateChanged();
}

// Leaves the state alone when no identifier is stored. Otherwise the stored token has three
// possible ends: it verifies and the account is published, it is refused and the credentials are
// erased, or it could not be checked and a retry is scheduled.
void AppleAuthManager::restoreSignIn() {
    Q_ASSERT(c_.scheduler->isMainQueue());
    // A direct call replaces a waiting retry, so two restore timers never run side by side.
    restoreRetry_.cancel();
    const auto storedID = userID();
    if (!storedID)
        return;
    const auto token = c_.keychain->read(kKeychainService, kIdentityTokenKey);
    if (!token || token->isEmpty()) {
        // An identifier without the token that proved it is not an account: someone or something
        // else wrote it.
        log_.info(
            QStringLiteral("Apple Sign In: stored account for %1… has no token; signed out").arg(prefix(*storedID)));
        clearStoredCredentials();
        return;
    }
    // Taken only once there is a token to check; the new number invalidates checks still running
    // from before.
    const quint64 generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    verifier_.verify(
        *token, {std::nullopt, *storedID, false}, [this, alive, generation](IdentityTokenVerifier::Result result) {
            // The lifetime test has to come first, because reading generation_ already touches the
            // object.
            if (!alive.lock() || generation != generation_)
                return;
            const QString subject = result.claims.value(QStringLiteral("sub")).toString();
            if (result.ok()) {
                isSignedIn_ = true;
                // Name and address are loaded only after the token has verified, so an unproven
                // account's details are not shown.
                userDisplayName_ = nonEmpty(c_.keychain->read(kKeychainService, kDisplayNameKey));
                userEmail_ = nonEmpty(c_.keychain->read(kKeychainService, kEmailKey));
                log_.info(QStringLiteral("Apple Sign In: restored session from Keychain for %1…").arg(prefix(subject)));
                publish();
                return;
            }
            // A token the provider's keys refuse ends the account here; one that could not be checked
            // (no network, the provider's server failing) is checked again later.
            if (result.unchecked) {
                log_.info(QStringLiteral("Apple Sign In: stored session not checked yet: %1").arg(result.error));
                // The stored credentials stay untouched meanwhile. The retry runs the whole
                // restore again and so rereads the keychain, picking up whatever has changed in
                // those 60 seconds.
                restoreRetry_ = c_.scheduler->postAfter(kRestoreRetry, [this, alive] {
                    if (alive.lock())
                        restoreSignIn();
                });
                return;
            }
            log_.error(
                QStringLiteral("Apple Sign In: stored session no longer verifies (%1); signed out").arg(result.error));
            clearStoredCredentials();
        });
}

QString AppleAuthManager::generateStateToken() {
    const auto bytes = platform::crypto::randomBytes(32);
    if (!bytes)
        return QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QString::fromLatin1(bytes->toHex());
}

// Prepares a new attempt, announces the loading state, opens the browser and then arms the
// timeout. The method returns while the attempt is still open; handleCallbackURL, cancelSignIn,
// callbackNotHandedOver or the timeout carries it on or ends it.
void AppleAuthManager::signIn() {
    Q_ASSERT(c_.scheduler->isMainQueue());
    isLoading_ = true;
    errorMessage_.reset();
    isSystemAuthError_ = false;
    ++generation_;
    // New values on each attempt mean that an answer from a page opened earlier no longer matches.
    pendingState_ = generateStateToken();
    pendingNonce_ = generateStateToken();
    QUrl url = configuration_.authorizeURL;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), configuration_.clientID);
    query.addQueryItem(QStringLiteral("redirect_uri"), configuration_.redirectURI.toString(QUrl::FullyEncoded));
    // handleCallbackURL needs the id_token straight from the redirect, and callbackParameters
    // looks in the fragment first. Changing the type or mode here means changing those two as
    // well.
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code id_token"));
    query.addQueryItem(QStringLiteral("response_mode"), QStringLiteral("fragment"));
    query.addQueryItem(QStringLiteral("state"), *pendingState_);
    query.addQueryItem(QStringLiteral("nonce"), *pendingNonce_);
    url.setQuery(query);
    if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty()) {
        pendingState_.reset();
        pendingNonce_.reset();
        isLoading_ = false;
        log_.error(QStringLiteral("Apple Sign In: the provider's authorisation address is not an https address"));
        publish();
        return;
    }
    publish();
    // A missing openURL counts as a browser that failed to start. The state and nonce are dropped
    // before failing, so no later callback can match this attempt.
    if (!c_.openURL || !c_.openURL(url)) {
        pendingState_.reset();
        pendingNonce_.reset();
        failSignIn(QStringLiteral("Sign in failed: the browser could not be opened."));
        return;
    }
    signInTimeout_.cancel();
    std::weak_ptr<bool> alive = alive_;
    const quint64 generation = generation_;
    signInTimeout_ = c_.scheduler->postAfter(kSignInTimeout, [this, alive, generation] {
        // A timer from an older attempt fails the generation test, and one whose attempt has
        // already ended finds isLoading_ false; neither may report a failure.
        if (!alive.lock() || generation != generation_ || !isLoading_)
            return;
        pendingState_.reset();
        pendingNonce_.reset();
        failSignIn(QStringLiteral("Sign in failed: no answer from the sign-in page."));
    });
}

void AppleAuthManager::cancelSignIn() {
    Q_ASSERT(c_.scheduler->isMainQueue());
    if (!isLoading_)
        return;
    signInTimeout_.cancel();
    // Without a pending state, handleCallbackURL refuses an answer that arrives after the
    // cancellation.
    pendingState_.reset();
    pendingNonce_.reset();
    // A check of an answer already under way is dropped with its generation.
    ++generation_;
    isLoading_ = false;
    log_.info(QStringLiteral("Apple Sign In: cancelled"));
    publish();
}

void AppleAuthManager::callbackNotHandedOver() {
    Q_ASSERT(c_.scheduler->isMainQueue());
    // Loading without a pending state means that an answer was already accepted and its token is
    // being checked; that check is left to finish.
    if (!isLoading_ || !pendingState_)
        return;
    signInTimeout_.cancel();
    pendingState_.reset();
    pendingNonce_.reset();
    ++generation_;
    log_.error(QStringLiteral("Apple Sign In: the answer from the sign-in page was too long to be handed over"));
    failSignIn(QStringLiteral("Sign in failed: the answer from the sign-in page was too long to be handed over."));
}

// Pairs are split before the values are decoded, so an encoded "&" or "=" stays inside its value.
// For example "state=ab&id_token=x%3Dy&flag&empty=" gives state "ab" and id_token "x=y"; "flag"
// has no "=" and "empty" has no value, so both are skipped. Keys are taken undecoded.
QMap<QString, QString> AppleAuthManager::callbackParameters(const QUrl& url) {
    QString text = url.fragment(QUrl::FullyEncoded);
    if (!url.hasFragment() || text.isEmpty())
        text = url.query(QUrl::FullyEncoded);
    QMap<QString, QString> parameters;
    for (const QString& piece : text.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = piece.indexOf(u'=');
        if (equals <= 0 || equals == piece.size() - 1)
            continue;
        const QString key = piece.left(equals);
        const QString value = piece.mid(equals + 1);
        parameters.insert(key, QUrl::fromPercentEncoding(value.toUtf8()));
    }
    return parameters;
}

void AppleAuthManager::handleCallbackURL(const QUrl& url) {
    Q_ASSERT(c_.scheduler->isMainQueue());
    const QMap<QString, QString> parameters = callbackParameters(url);
    const auto state = parameters.constFind(QStringLiteral("state"));
    // Compared before anything is taken: any page can open an address of ours with a state of its
    // choosing, and must not spoil the sign-in that waits for the provider's real answer.
    if (!pendingState_ || state == parameters.cend() || *state != *pendingState_) {
        log_.error(QStringLiteral("Apple Sign In: state mismatch — rejecting callback"));
        failSignIn(QStringLiteral("Sign in failed: state mismatch (possible CSRF)."));
        return;
    }
    signInTimeout_.cancel();
    // The state is spent before the token is examined, so the same answer delivered twice fails
    // the comparison the second time. The nonce is moved out likewise and lives on only in this
    // check's expectations.
    pendingState_.reset();
    const std::optional<QString> nonce = std::exchange(pendingNonce_, std::nullopt);
    const auto token = parameters.constFind(QStringLiteral("id_token"));
    if (token == parameters.cend()) {
        failSignIn(QStringLiteral("Sign in failed: missing id_token in response."));
        return;
    }
    const QString tokenText = *token;
    verifySignIn(tokenText, {nonce, std::nullopt, true}, [this, tokenText](const QVariantMap& claims) {
        const QVariant subject = claims.value(QStringLiteral("sub"));
        // The type is tested because toString would turn a numeric claim into text, which would
        // then pass as an identifier.
        if (subject.typeId() != QMetaType::QString || subject.toString().isEmpty()) {
            failSignIn(QStringLiteral("Sign in failed: missing user identifier in token."));
            return;
        }
        const QVariant email = claims.value(QStringLiteral("email"));
        signedIn(subject.toString(), std::nullopt,
                 email.typeId() == QMetaType::QString ? nonEmpty(email.toString()) : std::nullopt, tokenText, " (web)");
    });
}

void AppleAuthManager::handleCompletion(const NativeCredential& credential) {
    Q_ASSERT(c_.scheduler->isMainQueue());
    std::optional<QString> name;
    // A name needs both parts present and a non-empty given name. An empty family name is
    // accepted: "A" and "" join to "A ", which is trimmed to "A".
    if (credential.givenName && credential.familyName && !credential.givenName->isEmpty())
        name = nonEmpty((*credential.givenName + u' ' + *credential.familyName).trimmed());
    // The credential's token is checked like the web one's, and must name the credential's user.
    verifySignIn(credential.identityToken, {std::nullopt, credential.user, true},
                 [this, credential, name](const QVariantMap&) {
                     signedIn(credential.user, name, nonEmpty(credential.email), credential.identityToken, "");
                 });
}

// Common gate for web and native sign-ins. onVerified runs only for a token that passed while its
// generation is still current; a refusal goes through failSignIn, which leaves an account already
// signed in as it was.
void AppleAuthManager::verifySignIn(const QString& token, const IdentityTokenVerifier::Expectations& expectations,
                                    std::function<void(const QVariantMap& claims)> onVerified) {
    const quint64 generation = ++generation_;
    std::weak_ptr<bool> alive = alive_;
    verifier_.verify(
        token, expectations,
        [this, alive, generation, onVerified = std::move(onVerified)](IdentityTokenVerifier::Result result) {
            if (!alive.lock() || generation != generation_)
                return;
            if (!result.ok()) {
                log_.error(QStringLiteral("Apple Sign In JWT verification failed: %1").arg(result.error));
                failSignIn(QStringLiteral("Sign in verification failed: ") + result.error);
                return;
            }
            onVerified(result.claims);
        });
}

void AppleAuthManager::handleCompletion(const AuthorizationError& error) {
    Q_ASSERT(c_.scheduler->isMainQueue());
    isLoading_ = false;
    // Code 1001 from the service ends the attempt quietly: loading stops, but no message is set
    // and nothing is logged.
    if (error.fromSignInService && error.code == 1001) {
        publish();
        return;
    }
    // These two codes also set the flag and the code, so that the page can tell them from other
    // failures; the message refers to troubleshooting steps.
    if (error.fromSignInService && (error.code == 1000 || error.code == 1004)) {
        isSystemAuthError_ = true;
        systemAuthErrorCode_ = error.code;
        errorMessage_ =
            QStringLiteral("Sign in with Apple failed (error %1). See troubleshooting steps below.").arg(error.code);
        log_.error(QStringLiteral("Apple Sign In system auth error %1: %2").arg(error.code).arg(error.description));
    } else {
        isSystemAuthError_ = false;
        errorMessage_ = error.description;
        log_.error(QStringLiteral("Apple Sign In failed: %1").arg(error.description));
    }
    publish();
}

// Stores a verified account and publishes it. Callers must have had the token accepted by
// verifySignIn, as nothing is checked again here.
void AppleAuthManager::signedIn(const QString& userID, const std::optional<QString>& name,
                                const std::optional<QString>& email, const QString& token, const char* how) {
    // The old entries, and the comparison with the old identifier below, must be read before the
    // saves further down overwrite them.
    const auto storedName = nonEmpty(c_.keychain->read(kKeychainService, kDisplayNameKey));
    const auto storedEmail = nonEmpty(c_.keychain->read(kKeychainService, kEmailKey));
    // Another account's name and address are not this one's.
    const bool sameAccount = this->userID() == userID;
    const auto keptName = sameAccount ? storedName : std::nullopt;
    const auto keptEmail = sameAccount ? storedEmail : std::nullopt;
    const std::optional<QString> finalEmail = email ? email : keptEmail;
    // Order of preference: the name just delivered, the name kept for the same account, then the
    // e-mail address. A web sign-in delivers no name, so a first one with an address shows that
    // address until a profile name is found.
    const std::optional<QString> finalName = name ? name : keptName ? keptName : finalEmail;
    // Removed explicitly because the saves below are skipped for missing values; the previous
    // account's address would otherwise remain under the new identifier.
    if (!sameAccount) {
        c_.keychain->remove(kKeychainService, kDisplayNameKey);
        c_.keychain->remove(kKeychainService, kEmailKey);
    }
    c_.keychain->save(userID, kKeychainService, kUserIDKey);
    c_.keychain->save(token, kKeychainService, kIdentityTokenKey);
    if (finalEmail)
        c_.keychain->save(*finalEmail, kKeychainService, kEmailKey);
    if (finalName)
        c_.keychain->save(*finalName, kKeychainService, kDisplayNameKey);
    isSignedIn_ = true;
    isSystemAuthError_ = false;
    userDisplayName_ = finalName;
    userEmail_ = finalEmail;
    isLoading_ = false;
    log_.info(QStringLiteral("Apple Sign In%1: signed in as %2…").arg(QLatin1String(how), prefix(userID)));
    publish();
    // Runs after publishing, so the account is usable at once and a name from the profile follows
    // in a second stateChanged.
    if (!name && !keptName)
        lookUpProfileName(userID);
}

// Ends an attempt with a message. isSignedIn_ and the keychain are not touched, so a failed
// attempt does not sign out an existing account.
void AppleAuthManager::failSignIn(QString message) {
    isLoading_ = false;
    isSystemAuthError_ = false;
    errorMessage_ = std::move(message);
    publish();
}

void AppleAuthManager::lookUpProfileName(const QString& userID) {
    if (!c_.fetchProfileName)
        return;
    std::weak_ptr<bool> alive = alive_;
    // Captured without being advanced: the lookup belongs to the sign-in that started it and must
    // not invalidate other work.
    const quint64 generation = generation_;
    c_.fetchProfileName(userID, [this, alive, generation, userID](std::optional<QString> name) {
        // The answer may come after a sign-out or a change of account; the name is saved only if
        // the same user is still signed in.
        if (!alive.lock() || generation != generation_ || !isSignedIn_ || this->userID() != userID)
            return;
        const auto normalized = name ? nonEmpty(normalizedDisplayName(*name)) : std::nullopt;
        if (!normalized)
            return;
        userDisplayName_ = normalized;
        c_.keychain->save(*normalized, kKeychainService, kDisplayNameKey);
        log_.info(QStringLiteral("Apple Sign In: retrieved display name from CloudKit"));
        publish();
    });
}

QString AppleAuthManager::normalizedDisplayName(const QString& name) {
    QString trimmed = name.trimmed();
    if (trimmed.size() > kMaxDisplayNameLength) {
        // The limit counts UTF-16 units. If a surrogate pair occupies indices 63 and 64, the unit
        // before the cut is its first half, so the cut moves from 64 to 63 and the whole character
        // is left out.
        qsizetype cut = kMaxDisplayNameLength;
        // Never keep half of a character that takes two UTF-16 units.
        if (trimmed.at(cut - 1).isHighSurrogate())
            --cut;
        // Trimmed again because the cut can fall just after a space inside the name.
        trimmed = trimmed.left(cut).trimmed();
    }
    return trimmed;
}

void AppleAuthManager::updateDisplayName(const QString& name) {
    Q_ASSERT(c_.scheduler->isMainQueue());
    const QString normalized = normalizedDisplayName(name);
    if (normalized.isEmpty())
        return;
    userDisplayName_ = normalized;
    c_.keychain->save(normalized, kKeychainService, kDisplayNameKey);
    log_.info(QStringLiteral("Apple Sign In: display name updated"));
    publish();
}

// Erases the account from keychain and memory together, then publishes once. Generation, loading
// state and error message are left to the callers.
void AppleAuthManager::clearStoredCredentials() {
    for (const QString& key : {kUserIDKey, kDisplayNameKey, kEmailKey, kIdentityTokenKey})
        c_.keychain->remove(kKeychainService, key);
    isSignedIn_ = false;
    userDisplayName_.reset();
    userEmail_.reset();
    publish();
}

void AppleAuthManager::signOut() {
    Q_ASSERT(c_.scheduler->isMainQueue());
    // Advanced first, so that a token check or name lookup still running cannot bring the account
    // back after its entries are erased.
    ++generation_;
    restoreRetry_.cancel();
    // A failure met while signed in (a stray or replayed answer) is not the next sign-in's.
    errorMessage_.reset();
    isSystemAuthError_ = false;
    clearStoredCredentials();
    log_.info(QStringLiteral("Apple Sign In: user signed out."));
}

void AppleAuthManager::deleteAccount(std::function<void(bool deleted, QString error)> completion) {
    Q_ASSERT(c_.scheduler->isMainQueue());
    // Shared by the immediate and the asynchronous path. It uses the object directly, so the
    // asynchronous caller must test the lifetime before calling it.
    const auto finish = [this](const std::function<void(bool, QString)>& done) {
        ++generation_;
        restoreRetry_.cancel();
        clearStoredCredentials();
        log_.info(QStringLiteral("Apple Sign In: account deleted."));
        if (done)
            done(true, {});
    };
    const auto storedID = userID();
    // With no stored user or no deletion function there is no cloud step: the local account is
    // cleared and the completion reports success before this method returns.
    if (!storedID || !c_.deleteUserData) {
        finish(completion);
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The cloud data goes first because its deletion needs the identifier; erasing the keychain
    // earlier would leave nothing to retry with. If the manager is destroyed meanwhile, the
    // completion is not called.
    c_.deleteUserData(*storedID, [this, alive, finish, completion](bool deleted, QString error) {
        if (!alive.lock())
            return;
        if (!deleted) {
            // The account stays, so that the deletion can be asked for again.
            log_.error(QStringLiteral("Apple Sign In: account deletion failed: %1").arg(error));
            if (completion)
                completion(false, error);
            return;
        }
        finish(completion);
    });
}
