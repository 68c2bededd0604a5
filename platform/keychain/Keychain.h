#pragma once

#include <QByteArray>
#include <QString>

namespace platform::keychain {

// Outcome codes of the keychain, in the numeric form that callers log. The three outcomes callers
// tell apart are success, "no such item" and any other code (an error).
enum class Status : int {
    Success = 0,
    DuplicateItem = -25299,
    ItemNotFound = -25300,
    // The store exists but cannot be read or parsed; nothing is written over it.
    StoreUnreadable = -26275,
    // The store could not be written; the previous content stays.
    StoreUnwritable = -36,
};

inline int code(Status status) {
    return static_cast<int>(status);
}

// When an item may be read. Only the strictest form is offered: readable after the first unlock,
// never leaving this device.
enum class Accessibility { AfterFirstUnlockThisDeviceOnly };

// A generic password, addressed by service and account.
struct GenericPassword {
    QString service;
    QString account;
    QByteArray data;
    Accessibility accessibility = Accessibility::AfterFirstUnlockThisDeviceOnly;
};

struct ReadResult {
    Status status = Status::ItemNotFound;
    QByteArray data; // set only on success
};

// Generic-password items of one user. Calls are synchronous and safe from any thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    // Adds an item; DuplicateItem when one with the same service and account exists.
    virtual Status add(const GenericPassword& item) = 0;
    virtual ReadResult copyData(const QString& service, const QString& account) = 0;
    virtual Status remove(const QString& service, const QString& account) = 0;

    // The keychain of the process's user (the service's own when running as root).
    static Keychain& shared();
    // Installs `keychain` as the shared one (tests); nullptr restores the default.
    static void setShared(Keychain* keychain);
};

} // namespace platform::keychain
