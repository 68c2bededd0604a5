#pragma once

#include "platform/cloud/RecordStore.h"
#include "platform/keychain/Keychain.h"
#include "platform/prefs/Preferences.h"

#include <functional>
#include <memory>

namespace devicesync {

// The application's preferences that place the cloud database. Two simulated Macs share one
// database (and one account) by holding the same values.
inline const QString kDatabaseLocationKey = QStringLiteral("cloudDatabase");     // a path or postgresql:// URI
inline const QString kDatabaseAccountKey = QStringLiteral("cloudAccount");       // the account in a SQLite file
inline const QString kAccountKeyFileKey = QStringLiteral("cloudAccountKeyFile"); // the sealed fields' key
inline const QString kQuotaBytesKey = QStringLiteral("cloudQuotaBytes");
// The server role's password lives in the keychain, never in the preferences.
inline const QString kDatabasePasswordService = QStringLiteral("app.brenmoralix.cloud");
inline const QString kDatabasePasswordAccount = QStringLiteral("database_password");

// Where the database is by default: a SQLite file in the user's data folder.
QString defaultDatabaseLocation();
QString defaultAccountKeyFile();

// The store settings the preferences and the keychain give. The account key file is made (32
// random bytes, readable by its owner only) when it does not exist; a file that exists but holds no
// key is an error and is left as it is.
platform::cloud::Result<platform::cloud::StoreSettings> cloudStoreSettings(const platform::Preferences& preferences,
                                                                           platform::keychain::Keychain& keychain);

// Opens the database the settings name, reading them afresh at each open, so a database placed or
// a password stored after start-up is used at the next attempt. Safe on any thread.
std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>
storeOpener(std::shared_ptr<const platform::Preferences> preferences, platform::keychain::Keychain& keychain);

} // namespace devicesync
