/*
 * Keeps password items in a JSON file that is read afresh on each call, so no copy in memory can
 * go stale. A change takes the object's mutex, then the lock file, loads the items, edits the list
 * and writes the whole store back. A read takes the mutex but not the lock file, and relies on the
 * file being replaced atomically. The process-wide keychain is also chosen here: an installed one
 * if set, otherwise one on the default path.
 */
#include "platform/keychain/FileKeychain.h"

#include "platform/fs/AtomicFile.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>

#include <atomic>
#include <optional>

#include <unistd.h>

namespace platform::keychain {
namespace {

// Must match exactly in loadItems: raising it makes existing stores unreadable unless the older
// layout is handled there. A file with no version reads as 0 and is refused.
constexpr int kStoreVersion = 1;
// In milliseconds. The wait happens with the object's mutex held, so other threads using the same
// FileKeychain wait too.
constexpr int kLockTimeoutMs = 5000;
// Written with every item, but loadItems neither reads nor checks it.
const QString kAccessibleAfterFirstUnlockThisDeviceOnly = QStringLiteral("afterFirstUnlockThisDeviceOnly");

struct StoredItem {
    QString service;
    QString account;
    QByteArray data;
};

bool matches(const StoredItem& item, const QString& service, const QString& account) {
    return item.service == service && item.account == account;
}

// The items of the store; an absent file is an empty store. Nothing when the file exists but
// cannot be read or is not a store: callers must then leave it alone.
std::optional<QList<StoredItem>> loadItems(const QString& path) {
    QFile file(path);
    // Tested before opening, because a failed open alone would not tell an absent store from an
    // unreadable one.
    if (!file.exists())
        return QList<StoredItem>{};
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("version")).toInt() != kStoreVersion ||
        !root.value(QStringLiteral("items")).isArray())
        return std::nullopt;

    QList<StoredItem> items;
    for (const QJsonValue& value : root.value(QStringLiteral("items")).toArray()) {
        const QJsonObject object = value.toObject();
        const QJsonValue service = object.value(QStringLiteral("service"));
        const QJsonValue account = object.value(QStringLiteral("account"));
        const QJsonValue data = object.value(QStringLiteral("data"));
        // One malformed item refuses the whole store: skipping it would lose it at the next save.
        // An entry that is not an object becomes an empty object and fails here as well.
        if (!service.isString() || !account.isString() || !data.isString())
            return std::nullopt;
        // Strict decoding, since the lenient form skips invalid characters and would return
        // altered data as if it were good.
        const auto decoded =
            QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        items.append({service.toString(), account.toString(), *decoded});
    }
    return items;
}

// Makes the folder of the store, owner-only, so that even a file left by an interrupted write
// cannot be read by anyone else.
bool ensurePrivateFolder(const QString& folder) {
    // Succeeds when the folder already exists, so the permissions below are applied again at every
    // change.
    if (!QDir().mkpath(folder))
        return false;
    return QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool saveItems(const QString& path, const QList<StoredItem>& items) {
    QJsonArray array;
    for (const StoredItem& item : items) {
        // Base64 because the data may be any bytes, while a JSON string holds text.
        array.append(QJsonObject{
            {QStringLiteral("service"), item.service},
            {QStringLiteral("account"), item.account},
            {QStringLiteral("data"), QString::fromLatin1(item.data.toBase64())},
            {QStringLiteral("accessible"), kAccessibleAfterFirstUnlockThisDeviceOnly},
        });
    }
    const QJsonObject root{{QStringLiteral("version"), kStoreVersion}, {QStringLiteral("items"), array}};

    return fs::writeAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Compact), 0600).ok;
}

// Runs `change` on the loaded items and writes them back, holding the store's lock file so that
// another process of the same user cannot interleave its own read-modify-write.
template <typename Change> Status modifyStore(const QString& path, Change change) {
    // Comes before the lock, whose file lives in this folder and cannot be created without it.
    if (!ensurePrivateFolder(QFileInfo(path).absolutePath()))
        return Status::StoreUnwritable;
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(kLockTimeoutMs))
        return Status::StoreUnwritable;
    // Loaded only once the lock is held; items read earlier could miss another process's change
    // and overwrite it.
    std::optional<QList<StoredItem>> items = loadItems(path);
    if (!items)
        return Status::StoreUnreadable;
    // Any status but Success skips the save, so a duplicate or a missing item leaves the file as
    // it was.
    const Status status = change(*items);
    if (status != Status::Success)
        return status;
    return saveItems(path, *items) ? Status::Success : Status::StoreUnwritable;
}

// Not owned: whoever installs a keychain keeps it alive while callers may still use it.
std::atomic<Keychain*> installedKeychain{nullptr};

} // namespace

FileKeychain::FileKeychain(QString storePath) : storePath_(std::move(storePath)) {}

Status FileKeychain::add(const GenericPassword& item) {
    std::lock_guard guard(mutex_);
    // The search and the append run under one lock, so two processes adding the same item cannot
    // both succeed.
    return modifyStore(storePath_, [&](QList<StoredItem>& items) {
        for (const StoredItem& existing : items) {
            if (matches(existing, item.service, item.account))
                return Status::DuplicateItem;
        }
        items.append({item.service, item.account, item.data});
        return Status::Success;
    });
}

ReadResult FileKeychain::copyData(const QString& service, const QString& account) {
    std::lock_guard guard(mutex_);
    const std::optional<QList<StoredItem>> items = loadItems(storePath_);
    if (!items)
        return {Status::StoreUnreadable, {}};
    for (const StoredItem& item : *items) {
        if (matches(item, service, account))
            return {Status::Success, item.data};
    }
    return {Status::ItemNotFound, {}};
}

Status FileKeychain::remove(const QString& service, const QString& account) {
    std::lock_guard guard(mutex_);
    return modifyStore(storePath_, [&](QList<StoredItem>& items) {
        // Zero removed items gives ItemNotFound, which also spares rewriting an unchanged store.
        const auto removed = items.removeIf([&](const StoredItem& item) { return matches(item, service, account); });
        return removed > 0 ? Status::Success : Status::ItemNotFound;
    });
}

QString FileKeychain::defaultStorePath() {
    const auto domain = ::geteuid() == 0 ? paths::Domain::Service : paths::Domain::User;
    return QDir::cleanPath(paths::homeDir(domain) + QStringLiteral("/Library/Keychains/Brenmoralix/keychain.json"));
}

Keychain& Keychain::shared() {
    if (Keychain* installed = installedKeychain.load())
        return *installed;
    // Built at the first call that finds nothing installed, then kept, so clearing an installed
    // keychain returns to this same object.
    static FileKeychain defaultKeychain(FileKeychain::defaultStorePath());
    return defaultKeychain;
}

void Keychain::setShared(Keychain* keychain) {
    installedKeychain.store(keychain);
}

} // namespace platform::keychain
