#pragma once

#include "platform/keychain/Keychain.h"

#include <mutex>

namespace platform::keychain {

// A keychain kept in one JSON file that only its owner may read or write (the folder is 0700, the
// file 0600). Every change rewrites the file atomically under a lock file, so two processes of the
// same user never lose each other's items and an interrupted write leaves the previous store.
class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(QString storePath);

    Status add(const GenericPassword& item) override;
    ReadResult copyData(const QString& service, const QString& account) override;
    Status remove(const QString& service, const QString& account) override;

    QString storePath() const { return storePath_; }

    // The default store of the process's user.
    static QString defaultStorePath();

private:
    const QString storePath_;
    std::mutex mutex_;
};

} // namespace platform::keychain
