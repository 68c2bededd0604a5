/*
 * Looks up an account in the system's user database and copies it into a self-contained identity.
 * Lookups by name and by uid differ only in the call they pass to one shared routine, which
 * handles buffer growth, absent accounts and the group list. An unknown account and a failed
 * lookup both give nothing.
 */
#include "platform/process/UserIdentity.h"

#include <QFile>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

template <typename Lookup> std::optional<UserIdentity> lookUp(Lookup lookup) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the buffer was too small for the entry: from 16384 bytes it doubles up to 1
    // MiB.
    while ((error = lookup(&entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown account is no error to these calls: they return 0 and leave `found` null.
    if (error != 0 || !found)
        return std::nullopt;

    // The strings of `found` point into `buffer`, so they are copied before it goes.
    UserIdentity identity;
    identity.uid = found->pw_uid;
    identity.gid = found->pw_gid;
    identity.name = QString::fromLocal8Bit(found->pw_name);
    identity.home = QFile::decodeName(found->pw_dir);

    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // With 20 groups, the first call fails at 16, the list grows to 32, and the second call sets
    // `count` to 20.
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 && count < 65536)
        groups.resize(static_cast<std::size_t>(count = std::max(count, static_cast<int>(groups.size()) * 2)));
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    identity.groups = std::move(groups);
    return identity;
}

} // namespace

std::optional<UserIdentity> UserIdentity::forName(const QString& name) {
    const QByteArray encoded = name.toLocal8Bit();
    // The lookup takes a C string, so a name with a NUL inside would be cut there and could match
    // another account.
    if (encoded.isEmpty() || encoded.contains('\0'))
        return std::nullopt;
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(encoded.constData(), entry, buffer, size, found);
    });
}

std::optional<UserIdentity> UserIdentity::forUid(uid_t uid) {
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
    });
}

} // namespace platform
