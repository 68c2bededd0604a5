#pragma once

#include "core/services/KeychainHelper.h"
#include "core/sync/IdentityToken.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// The user's account: the provider's stable user identifier, a display name and an e-mail address,
// obtained through the provider's web sign-in and kept in the keychain with the token that proved
// them. The account counts as signed in only while that stored token still verifies against the
// provider's keys, never from a stored identifier alone.
//
// The web sign-in opens the desktop's browser at the provider's authorisation page with a fresh
// state token and nonce; the provider sends the browser back to the "brenmoralix:" scheme, whose
// handler is a second start of the application that hands the URL to this one (`handleCallbackURL`).
// A credential from a native authorisation is checked the same way before anything is stored.
//
// Names and e-mail addresses never reach the log; the user identifier appears only as its first
// eight characters. Main queue only.
class AppleAuthManager final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY stateChanged)
    Q_PROPERTY(QString userDisplayName READ displayNameText NOTIFY stateChanged)
    Q_PROPERTY(bool hasDisplayName READ hasDisplayName NOTIFY stateChanged)
    Q_PROPERTY(QString userEmail READ emailText NOTIFY stateChanged)
    Q_PROPERTY(QString userID READ userIDText NOTIFY stateChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY stateChanged)
    Q_PROPERTY(bool isSystemAuthError READ isSystemAuthError NOTIFY stateChanged)

public:
    struct Configuration {
        QString clientID;  // "app.brenmoralix.auth"
        QUrl authorizeURL; // the provider's authorisation page
        QUrl redirectURI;  // where the provider sends the browser back
        IdentityTokenVerifier::Configuration verification;
    };

    struct Collaborators {
        platform::Scheduler* scheduler = nullptr;
        KeychainHelper* keychain = nullptr;
        platform::net::NetworkSession* session = nullptr;
        // Opens the desktop's browser; false when it could not be started.
        std::function<bool(const QUrl&)> openURL;
        // The display name of the user's cloud profile; nothing when there is none.
        std::function<void(const QString& userID, std::function<void(std::optional<QString>)>)> fetchProfileName;
        // Deletes the user's cloud data; says whether everything is gone, and why not.
        std::function<void(const QString& userID, std::function<void(bool deleted, QString error)>)> deleteUserData;
    };

    // The outcome of a native authorisation: a credential or an error of the system's service.
    struct NativeCredential {
        QString user;
        std::optional<QString> givenName;
        std::optional<QString> familyName;
        std::optional<QString> email;
        QString identityToken;
    };
    struct AuthorizationError {
        // True for an error of the system's sign-in service itself (with its code), false for any
        // other failure.
        bool fromSignInService = false;
        int code = 0;
        QString description;
    };

    static const QString kKeychainService;  // "app.brenmoralix.appleauth"
    static const QString kUserIDKey;        // "apple_user_id"
    static const QString kDisplayNameKey;   // "apple_display_name"
    static const QString kEmailKey;         // "apple_email"
    static const QString kIdentityTokenKey; // "apple_identity_token"
    static constexpr qsizetype kMaxDisplayNameLength = 64;
    // A sign-in whose browser never comes back stops waiting after this long.
    static constexpr platform::Duration kSignInTimeout = platform::seconds(600);
    // A stored sign-in that could not be checked for want of the network is tried again after this.
    static constexpr platform::Duration kRestoreRetry = platform::seconds(60);

    AppleAuthManager(Configuration configuration, Collaborators collaborators, QObject* parent = nullptr);
    ~AppleAuthManager() override;

    bool isSignedIn() const { return isSignedIn_; }
    const std::optional<QString>& userDisplayName() const { return userDisplayName_; }
    const std::optional<QString>& userEmail() const { return userEmail_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool isSystemAuthError() const { return isSystemAuthError_; }
    // The sign-in service's code while isSystemAuthError holds (1000 or 1004).
    int systemAuthErrorCode() const { return systemAuthErrorCode_; }
    // Read from the keychain on every access.
    std::optional<QString> userID() const;

    // Starts the web sign-in: the browser opens the provider's page.
    Q_INVOKABLE void signIn();
    // Stops waiting for the provider's answer: the page is free again, with no failure to show,
    // and an answer that still comes is refused. Nothing while no sign-in waits.
    Q_INVOKABLE void cancelSignIn();
    // The provider's answer, as the URL-scheme handler received it.
    void handleCallbackURL(const QUrl& url);
    // An answer reached a later copy of the application but was too long to hand to this one: a
    // waiting sign-in ends, saying so.
    void callbackNotHandedOver();
    // A native authorisation's result.
    void handleCompletion(const NativeCredential& credential);
    void handleCompletion(const AuthorizationError& error);
    Q_INVOKABLE void signOut();
    // Deletes the user's cloud data, then forgets the account. When the cloud deletion fails the
    // account stays, so that the deletion can be tried again, and the completion says why.
    void deleteAccount(std::function<void(bool deleted, QString error)> completion = {});
    // Sets the display name: white space (line breaks included) trimmed from both ends, at most
    // kMaxDisplayNameLength characters; a name that is empty then changes nothing.
    Q_INVOKABLE void updateDisplayName(const QString& name);
    // Rebuilds the state from the keychain: signed in once the stored token verifies.
    void restoreSignIn();

    // The name as it is kept: trimmed of all white space and cut to the length limit.
    static QString normalizedDisplayName(const QString& name);
    // The callback's parameters: the fragment, else the query; "&"-separated pairs cut at the first
    // "=", values percent-decoded, a later key replacing an earlier one.
    static QMap<QString, QString> callbackParameters(const QUrl& url);
    // 64 lower-case hexadecimal digits of secure random bytes.
    static QString generateStateToken();

signals:
    void stateChanged();

private:
    QString displayNameText() const { return userDisplayName_.value_or(QString()); }
    bool hasDisplayName() const { return userDisplayName_.has_value(); }
    QString emailText() const { return userEmail_.value_or(QString()); }
    QString userIDText() const { return userID().value_or(QString()); }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }

    void signedIn(const QString& userID, const std::optional<QString>& name, const std::optional<QString>& email,
                  const QString& token, const char* how);
    void failSignIn(QString message);
    // A sign-in's token checked in a new generation: a refusal fails the sign-in, and an answer that
    // a later sign-in, sign-out or restore overtook is dropped.
    void verifySignIn(const QString& token, const IdentityTokenVerifier::Expectations& expectations,
                      std::function<void(const QVariantMap& claims)> onVerified);
    void lookUpProfileName(const QString& userID);
    void clearStoredCredentials();
    void publish();

    const Configuration configuration_;
    Collaborators c_;
    IdentityTokenVerifier verifier_;
    platform::Logger log_{QStringLiteral("AppleAuthManager")};

    bool isSignedIn_ = false;
    std::optional<QString> userDisplayName_;
    std::optional<QString> userEmail_;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    bool isSystemAuthError_ = false;
    int systemAuthErrorCode_ = 0;

    std::optional<QString> pendingState_;
    std::optional<QString> pendingNonce_;
    platform::WorkItem signInTimeout_;
    platform::WorkItem restoreRetry_;
    // Each sign-in, sign-out and restore starts a new generation; an answer of an older one is dropped.
    quint64 generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
