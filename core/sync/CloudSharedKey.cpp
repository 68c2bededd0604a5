// What the user's devices share apart from their status: the key of the local transports, the
// user's profile, and the deletion of the user's data.
#include "core/sync/CloudSharedKey.h"

#include "platform/clock/Jitter.h"

#include "core/sync/DeviceStatusRecord.h"
#include "platform/clock/Jitter.h"
#include "platform/crypto/Crypto.h"

using platform::cloud::Done;
using platform::cloud::ErrorCode;
using platform::cloud::kDefaultZone;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordStore;
using platform::cloud::Result;
using platform::cloud::SavePolicy;
namespace devicesync {

const QString CloudSharedKey::kSyncKeyService = QStringLiteral("app.brenmoralix.localsync");
const QString CloudSharedKey::kSyncKeyAccount = QStringLiteral("psk_v1");

namespace {

const QString kKeyRecord = QStringLiteral("LocalSyncKey");
const QString kKeyField = QStringLiteral("psk");
const QString kProfileType = QStringLiteral("UserProfile");

RecordID keyID() {
    return RecordID{QString(kDefaultZone), kKeyRecord};
}

RecordID profileID(const QString& appleUserID) {
    return RecordID{QString(kDefaultZone), QStringLiteral("UserProfile_") + appleUserID};
}

std::optional<QByteArray> validKey(const std::optional<QByteArray>& value) {
    if (value && value->size() == platform::crypto::kAesKeySize)
        return value;
    return std::nullopt;
}

// The record's key when it holds one of the right length; otherwise none (a key of another length
// would only be refused by the transports, so it counts as no key and is replaced).
std::optional<QByteArray> keyOf(const Record& record) {
    return validKey(record.encryptedValue(kKeyField));
}

// What the database gave for the shared key.
struct KeyAnswer {
    std::optional<QByteArray> key;
    // The record holds a key sealed under another account key.
    bool sealedUnderAnotherKey = false;
};

// On the queue: the shared key, made and saved when the account has none (or none that can be
// used). Two Macs making it at once end with the first one's key. No key when the database could
// not give or take one; the caller then falls back to the keychain copy.
KeyAnswer fetchOrCreateKey(RecordStore& store, platform::Logger& log) {
    auto fetched = store.fetch(keyID());
    if (fetched.ok()) {
        if (auto key = keyOf(fetched.value()))
            return {key};
        // A key this Mac cannot open is the other Macs' key sealed under their account key: this
        // Mac was set up with another one. Replacing it would cut every other Mac off.
        if (fetched.value().unreadableFields().contains(kKeyField))
            return {std::nullopt, true};
        log.error(QStringLiteral("The shared key record holds no usable key; it is replaced"));
    } else if (fetched.error().code != ErrorCode::UnknownItem) {
        return {};
    }
    const std::optional<QByteArray> fresh = platform::crypto::randomBytes(platform::crypto::kAesKeySize);
    if (!fresh)
        return {};
    Record record = fetched.ok() ? fetched.value() : Record(kKeyRecord, keyID());
    record.setEncryptedValue(kKeyField, *fresh);
    auto saved = store.save(record, SavePolicy::IfServerRecordUnchanged);
    if (saved.ok())
        return {fresh};
    if (saved.error().code != ErrorCode::ServerRecordChanged)
        return {};
    // Another Mac saved its key first: adopt it.
    auto theirs = store.fetch(keyID());
    return {theirs.ok() ? keyOf(theirs.value()) : std::nullopt};
}

} // namespace

CloudSharedKey::CloudSharedKey(CloudContext& context, CloudFleetFetch& fleet) : context_(context), fleet_(fleet) {}

std::optional<QByteArray> CloudSharedKey::keychainSyncKey() const {
    const auto read = context_.keychain().copyData(kSyncKeyService, kSyncKeyAccount);
    if (read.status != platform::keychain::Status::Success)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(read.data, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? validKey(*decoded) : std::nullopt;
}

void CloudSharedKey::storeKeychainSyncKey(const QByteArray& key) {
    if (keychainSyncKey() == key)
        return;
    context_.keychain().remove(kSyncKeyService, kSyncKeyAccount);
    const auto status =
        context_.keychain().add(platform::keychain::GenericPassword{kSyncKeyService, kSyncKeyAccount, key.toBase64()});
    if (status != platform::keychain::Status::Success)
        context_.log().error(QStringLiteral("Keychain save failed for %1/%2: OSStatus %3")
                                 .arg(kSyncKeyService, kSyncKeyAccount)
                                 .arg(platform::keychain::code(status)));
}

bool CloudSharedKey::isBackingOff() const {
    return nextKeyLookup_ && context_.scheduler().monotonicNow() < *nextKeyLookup_;
}

void CloudSharedKey::fetchOrCreateLocalSyncKey(std::function<void(std::optional<QByteArray>)> completion) {
    // While the record holds another account's key the database is asked again only after a pause:
    // meanwhile this Mac works with its keychain copy, as when the database cannot give one.
    if (!context_.hasDatabase() || isBackingOff()) {
        completion(keychainSyncKey());
        return;
    }
    platform::Logger* log = &context_.log();
    context_.onDatabase<KeyAnswer>(
        *this, [log](RecordStore& store) -> Result<KeyAnswer> { return fetchOrCreateKey(store, *log); },
        [completion = std::move(completion)](CloudSharedKey& self, Result<KeyAnswer> result) {
            const KeyAnswer answer = result.ok() ? result.value() : KeyAnswer{};
            self.noteKeyAnswer(answer.sealedUnderAnotherKey);
            if (answer.key) {
                self.storeKeychainSyncKey(*answer.key);
                completion(answer.key);
                return;
            }
            // The database could not give a key: this Mac keeps working with its keychain copy.
            completion(self.keychainSyncKey());
        });
}

void CloudSharedKey::noteKeyAnswer(bool sealedUnderAnotherKey) {
    if (!sealedUnderAnotherKey) {
        if (keyMismatches_ > 0 && nextKeyLookup_)
            context_.log().info(QStringLiteral("The shared key record no longer refuses this Mac's account key"));
        keyMismatches_ = 0;
        nextKeyLookup_.reset();
        return;
    }
    // Said once: the record stays so until the user gives this Mac the other Macs' account key, and
    // every cycle that found it again would say it again. Looked at again after a pause whose
    // ceiling doubles from a minute to an hour, drawn below it.
    if (keyMismatches_ == 0)
        context_.log().error(QStringLiteral("The shared key record is sealed under another account key: this Mac's "
                                            "account key differs from the other Macs'; the record is left as it is "
                                            "and looked at again after pauses growing to an hour"));
    const platform::Duration ceiling = std::min<platform::Duration>(
        std::chrono::hours(1), std::chrono::minutes(1) * (1 << std::min(keyMismatches_, 6)));
    ++keyMismatches_;
    nextKeyLookup_ = context_.scheduler().monotonicNow() + platform::fullJitter(ceiling);
}

// Profile -----------------------------------------------------------------------------------------

void CloudSharedKey::saveUserProfile(const QString& appleUserID, const QString& displayName) {
    if (!context_.hasDatabase())
        return;
    const platform::WallTime now = context_.scheduler().wallNow();
    context_.onDatabase<Done>(
        *this,
        [appleUserID, displayName, now](RecordStore& store) -> Result<Done> {
            auto fetched = store.fetch(profileID(appleUserID));
            Record record = fetched.ok() ? fetched.value() : Record(kProfileType, profileID(appleUserID));
            record.setValue(QStringLiteral("appleUserID"), appleUserID);
            record.setValue(QStringLiteral("displayName"), displayName);
            record.setValue(QStringLiteral("lastUpdated"), now);
            auto saved = store.save(record, SavePolicy::IfServerRecordUnchanged);
            if (!saved.ok())
                return saved.error();
            return Done{};
        },
        [prefix = appleUserID.left(8)](CloudSharedKey& self, Result<Done> result) {
            if (result.ok())
                self.context_.log().info(QStringLiteral("CloudKit: saved UserProfile displayName for %1…").arg(prefix));
            else
                self.context_.log().error(
                    QStringLiteral("CloudKit saveUserProfile error: %1").arg(result.error().description));
        });
}

void CloudSharedKey::fetchUserProfile(const QString& appleUserID,
                                      std::function<void(std::optional<QString>)> completion) {
    if (!context_.hasDatabase()) {
        context_.scheduler().post([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    context_.onDatabase<Record>(
        *this, [id = profileID(appleUserID)](RecordStore& store) { return store.fetch(id); },
        [completion = std::move(completion)](CloudSharedKey&, Result<Record> result) {
            completion(result.ok() ? result.value().stringValue(QStringLiteral("displayName")) : std::nullopt);
        });
}

// Deletion --------------------------------------------------------------------------------------

void CloudSharedKey::deleteUserData(const QString& appleUserID,
                                    std::function<void(bool deleted, QString error)> completion) {
    if (!context_.hasDatabase()) {
        context_.scheduler().post([completion = std::move(completion)] {
            completion(false, QStringLiteral("Cloud sync is not available on this Mac"));
        });
        return;
    }
    context_.onDatabase<Done>(
        *this,
        [appleUserID](RecordStore& store) -> Result<Done> {
            // Every device record and the registry (the whole sync zone), the key and the profile,
            // in one transaction: either all of it is gone or nothing changed and the call can be
            // made again.
            std::vector<RecordID> deletions{keyID(), profileID(appleUserID)};
            auto zone = store.fetchChanges(status::kZoneName, {});
            if (zone.ok()) {
                for (const Record& record : zone.value().changed)
                    deletions.push_back(record.id());
            } else if (zone.error().code != ErrorCode::ZoneNotFound) {
                return zone.error();
            }
            auto removed = store.modify({}, deletions, SavePolicy::IfServerRecordUnchanged);
            if (!removed.ok())
                return removed.error();
            return Done{};
        },
        [prefix = appleUserID.left(8), completion = std::move(completion)](CloudSharedKey& self, Result<Done> result) {
            if (!result.ok()) {
                self.context_.log().error(
                    QStringLiteral("CloudKit deleteUserData error: %1").arg(result.error().description));
                completion(false, result.error().description);
                return;
            }
            const auto removed = self.context_.keychain().remove(kSyncKeyService, kSyncKeyAccount);
            if (removed != platform::keychain::Status::Success && removed != platform::keychain::Status::ItemNotFound) {
                const QString why =
                    QStringLiteral("the keychain copy of the shared key could not be deleted (OSStatus %1)")
                        .arg(platform::keychain::code(removed));
                self.context_.log().error(QStringLiteral("CloudKit deleteUserData error: %1").arg(why));
                completion(false, why);
                return;
            }
            self.fleet_.dropDevices(self.fleet_.cachedDeviceIDs());
            self.context_.log().info(QStringLiteral("CloudKit: deleted user data for %1…").arg(prefix));
            completion(true, QString());
        });
}

} // namespace devicesync
