#pragma once

#include "core/sync/AppleAuthManager.h"
#include "platform/prefs/Preferences.h"

#include <QString>
#include <QUrl>

namespace devicesync {

// The application's preferences that name the account's identity provider, so that another
// provider (a test one, a company's own) can be configured without a new build.
inline const QString kAccountProviderKey = QStringLiteral("accountProvider");    // https origin, the issuer
inline const QString kAccountRedirectKey = QStringLiteral("accountRedirectURI"); // where the provider sends the browser
inline const QString kDefaultAccountProvider = QStringLiteral("https://appleid.apple.com");
inline const QString kAccountClientID = QStringLiteral("app.brenmoralix.auth");

// The auth manager's configuration: the provider's origin (its issuer identifier) with the
// authorisation page at "/auth/authorize" and the key set at "/auth/keys". A provider that is not an
// https origin is not used: the default stands in its place. `defaultRedirect` is the maker's
// callback page, which hands the answer on to the "brenmoralix:" scheme.
AppleAuthManager::Configuration accountConfiguration(const platform::Preferences& preferences,
                                                     const QUrl& defaultRedirect);

} // namespace devicesync
