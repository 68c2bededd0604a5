/*
 * Turns two stored preferences into the sign-in configuration. The provider is reduced to a bare
 * https origin, from which the issuer, the authorisation page and the key set address are all
 * derived, so the three cannot disagree.
 */
#include "core/sync/AccountSettings.h"

namespace devicesync {

AppleAuthManager::Configuration accountConfiguration(const platform::Preferences& preferences,
                                                     const QUrl& defaultRedirect) {
    QUrl provider(preferences.stringValue(kAccountProviderKey).value_or(kDefaultAccountProvider), QUrl::StrictMode);
    const bool usable = provider.isValid() && provider.scheme() == u"https" && !provider.host().isEmpty() &&
                        (provider.path().isEmpty() || provider.path() == u"/") && !provider.hasQuery() &&
                        !provider.hasFragment() && provider.userInfo().isEmpty();
    if (!usable)
        provider = QUrl(kDefaultAccountProvider);
    provider.setPath({});
    const QString origin = provider.toString(QUrl::FullyEncoded);
    const auto redirectText = preferences.stringValue(kAccountRedirectKey);
    // Strict parsing makes a malformed stored address invalid, and the validity test below then
    // falls back to the default.
    const QUrl redirect = redirectText ? QUrl(*redirectText, QUrl::StrictMode) : defaultRedirect;

    AppleAuthManager::Configuration configuration;
    configuration.clientID = kAccountClientID;
    configuration.authorizeURL = QUrl(origin + QStringLiteral("/auth/authorize"));
    configuration.redirectURI = redirect.isValid() ? redirect : defaultRedirect;
    configuration.verification = {kAccountClientID, origin, QUrl(origin + QStringLiteral("/auth/keys"))};
    return configuration;
}

} // namespace devicesync
