#pragma once

#include "core/sync/CloudContext.h"
#include "core/sync/CloudFleetFetch.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace devicesync {

// What the user's devices share apart from their status: the key of the local transports with its
// keychain copy, the user's profile, and the deletion of the user's data. A shared key of the wrong
// length counts as none and is replaced; one sealed under another account key is left as it is and
// reported; two Macs making the key at once end with the first one's. Main queue only.
class CloudSharedKey final : public QObject {
    Q_OBJECT

public:
    static const QString kSyncKeyService; // "app.brenmoralix.localsync"
    static const QString kSyncKeyAccount; // "psk_v1"

    // The deletion of the user's data empties the fleet's cache.
    CloudSharedKey(CloudContext& context, CloudFleetFetch& fleet);

    void fetchOrCreateLocalSyncKey(std::function<void(std::optional<QByteArray>)> completion);
    // Whether the database is left alone for now, after its record held a key sealed under another
    // account key: the keychain copy answers until the pause ends.
    bool isBackingOff() const;
    void saveUserProfile(const QString& appleUserID, const QString& displayName);
    void fetchUserProfile(const QString& appleUserID, std::function<void(std::optional<QString>)> completion);
    // The completion says whether everything promised is gone, and why not when it is not.
    void deleteUserData(const QString& appleUserID, std::function<void(bool deleted, QString error)> completion);

private:
    std::optional<QByteArray> keychainSyncKey() const;
    void storeKeychainSyncKey(const QByteArray& key);
    // After the database's answer: whether its record held a key sealed under another account key.
    void noteKeyAnswer(bool sealedUnderAnotherKey);

    CloudContext& context_;
    CloudFleetFetch& fleet_;
    // How many answers in a row found the key sealed under another account key, and when the
    // database is asked again.
    int keyMismatches_ = 0;
    std::optional<platform::MonotonicTime> nextKeyLookup_;
};

} // namespace devicesync
