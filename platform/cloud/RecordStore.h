#pragma once

#include "platform/cloud/CloudRecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

// The user's private cloud database: zones, records with change tags, a change feed per zone,
// subscriptions with a push, the account's status and quota. One interface, two backends: an
// embedded SQLite file (the default, shared by every Mac on one machine) and a PostgreSQL server
// (shared by Macs on many machines, each user its own database role).
namespace platform::cloud {

// The error codes callers branch on. The numbers are the ones the status lines print, so they
// match what users of the cloud framework know.
enum class ErrorCode : int {
    InternalError = 1,
    PartialFailure = 2,
    NetworkUnavailable = 3,
    NetworkFailure = 4,
    BadContainer = 5,
    ServiceUnavailable = 6,
    RequestRateLimited = 7,
    NotAuthenticated = 9,
    PermissionFailure = 10,
    UnknownItem = 11,
    InvalidArguments = 12,
    ServerRecordChanged = 14,
    ChangeTokenExpired = 21,
    ZoneBusy = 23,
    BadDatabase = 24,
    QuotaExceeded = 25,
    ZoneNotFound = 26,
};

struct Error {
    ErrorCode code = ErrorCode::InternalError;
    QString description;
    // Seconds the server asks the caller to wait before trying again, when it says.
    std::optional<double> retryAfterSeconds;

    int number() const { return static_cast<int>(code); }
};

// A result: the value, or the error that kept it from being made.
template <typename T> class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};
struct Done {};

// How a save treats a record the server already holds.
enum class SavePolicy {
    IfServerRecordUnchanged, // refused (ServerRecordChanged) unless the server's tag is the record's own
    ChangedKeys,             // writes only the keys changed on the record; others keep the server's values
    AllKeys,                 // replaces the server's record whole
};

enum class AccountStatus {
    CouldNotDetermine = 0,
    Available = 1,
    Restricted = 2,
    NoAccount = 3,
    TemporarilyUnavailable = 4
};

struct Zone {
    QString name;
    QString owner;
};

enum class SubscriptionKind { Database, RecordZone, Query };
struct Subscription {
    QString id;
    SubscriptionKind kind = SubscriptionKind::Database;
};

// What changed in a zone since a change token: records in the order they changed, the names of
// deleted records, and the token to ask from next time. The token's bytes are opaque to callers.
struct ZoneChanges {
    std::vector<Record> changed;
    QStringList deleted;
    QByteArray token;
    // The newest change number the answer covers, which a push's number is measured against (see
    // `PushHandler`): a push of a number at or below it brings nothing this answer did not.
    std::int64_t newestChange = 0;
};

// A change a push carried whole: the one record a save wrote, under the change number it took, as
// `fetchChanges` of the zone from the token of the change just before it would answer (that record,
// and the token of this change). It stands for the zone's changes only where its number follows
// the newest change the caller holds: any change between them is one the push did not carry.
struct CarriedChange {
    QString zone;
    ZoneChanges changes;
};

// A push. `change` is the newest change number it stands for: the account's change counter, a
// number that says nothing of who saved or what, only how far the account's changes have come; 0
// when the backend cannot say, and every push then asks for a fetch. `carried` holds the changes
// it brought whole, in the order they were made, with no change missing between them (this
// client's own saves among them); empty when it brought none.
struct Push {
    std::int64_t change = 0;
    std::vector<CarriedChange> carried;
};
using PushHandler = std::function<void(const Push& push)>;

// A running push listener; destroying it stops the pushes.
class PushListener {
public:
    virtual ~PushListener() = default;
};

// Calls block until the database answers. One store is used by one thread at a time (the caller's
// serial queue); the push handler runs on a thread of the store's own.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // "sqlite" or "postgresql", for reports.
    virtual QString backendName() const = 0;
    // The account's name in the database (the user's role on a server).
    virtual QString accountName() const = 0;

    virtual Result<AccountStatus> accountStatus() = 0;

    virtual Result<Done> saveZone(const QString& zone) = 0;
    virtual Result<Done> deleteZone(const QString& zone) = 0;
    virtual Result<std::vector<Zone>> allZones() = 0;

    // UnknownItem when there is no such record, ZoneNotFound when its zone is missing.
    virtual Result<Record> fetch(const RecordID& id) = 0;
    // One transaction: every save and deletion or none. Answers the saved records with their new
    // change tags. Deleting a missing record is no error.
    virtual Result<std::vector<Record>> modify(const std::vector<Record>& saves, const std::vector<RecordID>& deletions,
                                               SavePolicy policy) = 0;
    Result<Record> save(const Record& record, SavePolicy policy = SavePolicy::IfServerRecordUnchanged);
    Result<Done> remove(const RecordID& id);
    // A read-modify-write: reads the record as `fetch` does, hands that answer to `edit`, and saves
    // the record `edit` gives as `save` does, tag check included. A backend may do both in one
    // transaction (no other writer comes between them, and the read costs no lock of its own), or
    // hand `edit` the copy this client saved last and save only while the stored record is still
    // that copy, reading and editing again when it is not: `edit` may run twice, and must not call
    // the store.
    virtual Result<Record> fetchAndSave(const RecordID& id, const std::function<Record(const Result<Record>&)>& edit,
                                        SavePolicy policy = SavePolicy::IfServerRecordUnchanged);

    // Changes since `token` (empty: the whole zone). ChangeTokenExpired for a token this zone of this
    // database did not give.
    virtual Result<ZoneChanges> fetchChanges(const QString& zone, const QByteArray& token) = 0;

    virtual Result<Done> saveSubscription(const Subscription& subscription) = 0;
    virtual Result<std::vector<Subscription>> allSubscriptions() = 0;
    virtual Result<Done> deleteSubscription(const QString& id) = 0;

    // Pushes `onPush` (on the store's own thread) after another client changed this account's
    // records, while the account holds at least one subscription. Several changes may come as one
    // push. Nothing when the listener cannot start (the error says why).
    virtual Result<std::unique_ptr<PushListener>> listen(PushHandler onPush) = 0;
};

// Where the database is and who the user is there.
struct StoreSettings {
    // A file path (SQLite) or a "postgresql://" connection URI. The URI carries no password: it
    // comes from `password`.
    QString location;
    // The account's name in a SQLite file (a server uses the connection's role). Empty: the login name.
    QString account;
    // The password of the server role, kept in the keychain; empty when the server needs none.
    QString password;
    // The 32-byte key the encrypted field kind is sealed under, the same on every Mac of the account.
    QByteArray encryptionKey;
    // The most bytes of records the account may keep; 0 for no limit.
    qint64 quotaBytes = 0;
    // How long a save waits for another client's lock before it gives up as busy.
    int busyTimeoutMs = 5000;
    // How long a server lets one statement run before it ends it, which the store answers as the
    // server being unavailable (retried like any server error); 0 for no limit. Every statement of
    // the store reads or writes a few small rows of one account and takes milliseconds, seconds on
    // a loaded server or behind another Mac's save of the same account; 20 s is far beyond that,
    // yet bounds what a hung server can hold up: the sync, and the quit that waits for its call.
    int statementTimeoutMs = 20000;
};

// Opens the store `settings.location` names. An error when the location is neither a usable SQLite
// file nor a reachable PostgreSQL server, or the key is not 32 bytes.
Result<std::unique_ptr<RecordStore>> openStore(const StoreSettings& settings);

inline bool isPostgresLocation(const QString& location) {
    return location.startsWith(QLatin1String("postgresql://")) || location.startsWith(QLatin1String("postgres://"));
}

} // namespace platform::cloud
