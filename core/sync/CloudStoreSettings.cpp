/*
 * Builds the settings for the cloud record store from the preferences and the keychain, and opens
 * the store with them. The function that `storeOpener` returns gathers the settings anew at each
 * call, and this creates the account key file on the way when there is none. Failures travel back
 * as the `Error` of a `Result`. One failure is repaired here: a default database file that is not
 * a database is moved aside and the open is tried once more.
 */
#include "core/sync/CloudStoreSettings.h"

#include "platform/crypto/Crypto.h"
#include "platform/fs/AtomicFile.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace devicesync {

using platform::cloud::Error;
using platform::cloud::ErrorCode;

QString defaultDatabaseLocation() {
    return platform::paths::cloudDir() + QStringLiteral("/records.sqlite");
}

QString defaultAccountKeyFile() {
    return platform::paths::cloudDir() + QStringLiteral("/account.key");
}

namespace {

// An existing file is never overwritten, even when it is unusable, since fields sealed under an
// older key could not be opened with a new one.
platform::cloud::Result<QByteArray> accountKey(const QString& path) {
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return Error{ErrorCode::PermissionFailure,
                         QStringLiteral("The account key file %1 cannot be read").arg(path), std::nullopt};
        // Trimming drops the newline written after the key, which the strict decoder would refuse.
        // 32 bytes take 44 base64 characters, so the read limit leaves ample room while keeping a
        // huge file out of memory.
        const auto key =
            QByteArray::fromBase64Encoding(file.read(1024).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        if (!key || (*key).size() != platform::crypto::kAesKeySize)
            return Error{ErrorCode::BadDatabase,
                         QStringLiteral("The account key file %1 does not hold a 32-byte key").arg(path), std::nullopt};
        return *key;
    }
    const auto key = platform::crypto::randomBytes(platform::crypto::kAesKeySize);
    if (!key || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return Error{ErrorCode::InternalError, QStringLiteral("The account key file %1 cannot be made").arg(path),
                     std::nullopt};
    // The bytes go to a temporary file that `commit` renames into place, so an interrupted write
    // cannot leave half a key, which later starts would refuse.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return Error{ErrorCode::PermissionFailure, QStringLiteral("The account key file %1 cannot be made").arg(path),
                     std::nullopt};
    // Set before the write, so the key does not first go into a file with the default permissions.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: after a failed write, `commit` returns false.
    out.write(key->toBase64() + '\n');
    if (!out.commit())
        return Error{ErrorCode::PermissionFailure,
                     QStringLiteral("The account key file %1 cannot be written").arg(path), std::nullopt};
    return *key;
}

} // namespace

platform::cloud::Result<platform::cloud::StoreSettings> cloudStoreSettings(const platform::Preferences& preferences,
                                                                           platform::keychain::Keychain& keychain) {
    platform::cloud::StoreSettings settings;
    settings.location = preferences.stringValue(kDatabaseLocationKey).value_or(defaultDatabaseLocation());
    settings.account = preferences.stringValue(kDatabaseAccountKey).value_or(QString());
    settings.quotaBytes = preferences.integerValue(kQuotaBytesKey).value_or(0);
    auto key = accountKey(preferences.stringValue(kAccountKeyFileKey).value_or(defaultAccountKeyFile()));
    if (!key.ok())
        return key.error();
    settings.encryptionKey = key.value();
    // A password that cannot be read is no error at this point: the settings go out without one,
    // and a store that needs it fails when it is opened.
    const auto password = keychain.copyData(kDatabasePasswordService, kDatabasePasswordAccount);
    if (password.status == platform::keychain::Status::Success)
        settings.password = QString::fromUtf8(password.data);
    return settings;
}

std::function<platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>>()>
storeOpener(std::shared_ptr<const platform::Preferences> preferences, platform::keychain::Keychain& keychain) {
    // The preferences are kept alive by the returned function, but the keychain is held by
    // reference and must outlive it.
    return [preferences = std::move(preferences),
            &keychain]() -> platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>> {
        // A bad key file also reports `BadDatabase`, but it returns here and so cannot cause the
        // database to be moved aside.
        auto settings = cloudStoreSettings(*preferences, keychain);
        if (!settings.ok())
            return settings.error();
        auto opened = platform::cloud::openStore(settings.value());
        // The default file is the application's own: one that is not a database is moved aside, as
        // the preferences and the history are, and a new one started, rather than failing every
        // cycle for good. A file the user placed is theirs: it is reported and left as it is.
        const QString& location = settings.value().location;
        // The location is compared as text, so a preference that spells out the default path
        // counts as the default. The `isFile` test keeps a missing file or a folder from being
        // moved.
        if (opened.ok() || opened.error().code != ErrorCode::BadDatabase || location != defaultDatabaseLocation() ||
            !QFileInfo(location).isFile())
            return opened;
        static const platform::Logger log(QStringLiteral("CloudStore"));
        const platform::fs::MoveAsideResult moved = platform::fs::moveAside(location);
        if (!moved.movedTo) {
            log.error(
                QStringLiteral("%1; it could not be moved aside: %2").arg(opened.error().description, moved.error));
            return opened;
        }
        // Its journal belongs to it and would not fit the new file.
        for (const char* suffix : {"-wal", "-shm"}) {
            // SQLite finds these files by the database's name plus the suffix, so they take the
            // moved file's new name and stay paired with it.
            const QString sidecar = location + QLatin1String(suffix);
            if (QFileInfo::exists(sidecar))
                QFile::rename(sidecar, *moved.movedTo + QLatin1String(suffix));
        }
        log.error(QStringLiteral("%1; it was moved aside to %2 and a new database started")
                      .arg(opened.error().description, *moved.movedTo));
        // This second result is returned whatever it is, so one call moves at most one file aside.
        return platform::cloud::openStore(settings.value());
    };
}

} // namespace devicesync
