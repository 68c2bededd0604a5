#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace platform {

// A user account as the system's user database knows it: what a child process needs to run as that
// user (ids, supplementary groups, home folder).
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, the primary group included
    QString name;
    QString home;

    static std::optional<UserIdentity> forName(const QString& name);
    static std::optional<UserIdentity> forUid(uid_t uid);
};

} // namespace platform
