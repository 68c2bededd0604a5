#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/log/Logger.h"

#include <QString>

#include <optional>

// Short secrets of the sync and account code (device identity, sync key, account details) as
// generic passwords by service and account. Failures never raise: they answer false or nothing
// and are logged; the stored values themselves are never logged.
class KeychainHelper {
public:
    static KeychainHelper& shared();

    explicit KeychainHelper(platform::keychain::Keychain& keychain);

    // Replaces any item of this service and account with `value`. True when the item was added.
    bool save(const QString& value, const QString& service, const QString& account);
    // The stored text; nothing when the item is missing, not UTF-8, or the keychain failed.
    std::optional<QString> read(const QString& service, const QString& account);
    // True when an item was deleted; false when there was none or the keychain failed.
    bool remove(const QString& service, const QString& account);

private:
    platform::keychain::Keychain& keychain_;
    platform::Logger log_{QStringLiteral("Keychain")};
};
