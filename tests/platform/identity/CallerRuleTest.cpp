/*
 * Checks which peer accounts a CallerRule lets through, using credentials built by hand, so that
 * no socket or second process takes part. One rule gets a service uid, a console-user lookup and a
 * group that exists, and is run over a table of peers; a second gets an empty lookup and an
 * unknown group name.
 */
#include "platform/identity/CallerRule.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using platform::identity::CallerRule;
using platform::identity::PeerCredentials;

namespace {

// A case that passes a uid alone has primary group 4242 and no supplementary groups.
PeerCredentials account(uid_t uid, gid_t gid = 4242, std::vector<gid_t> groups = {}) {
    return PeerCredentials{1234, uid, gid, std::move(groups)};
}

TEST(CallerRuleTest, AllowsRootTheServicesUserTheConsoleUserAndTheGroupOnly) {
    // A group that exists here: the one this test runs in.
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    const QString groupName = QString::fromLocal8Bit(own->gr_name);
    const gid_t groupId = own->gr_gid;
    const CallerRule rule(
        501, [] { return std::optional<uid_t>(502); }, groupName);

    struct Case {
        const char* what;
        PeerCredentials peer;
        bool allowed;
    };
    const Case cases[] = {
        {"root", account(0), true},
        {"the service's own user", account(501), true},
        {"the console user", account(502), true},
        {"the group as primary group", account(900, groupId), true},
        {"the group as a supplementary group", account(900, 4242, {77, groupId}), true},
        {"another account", account(900), false},
        {"another account in other groups", account(900, 4242, {77, 78}), false},
    };
    for (const Case& c : cases) {
        const CallerRule::Verdict verdict = rule.check(c.peer);
        EXPECT_EQ(verdict.allowed, c.allowed) << c.what << ": " << verdict.reason.toStdString();
        // Allowed verdicts must carry a reason too, not just refusals.
        EXPECT_FALSE(verdict.reason.isEmpty()) << c.what;
    }
    // Nobody at the console, no such group: only root and the service's user remain.
    const CallerRule bare(
        501, [] { return std::nullopt; }, QStringLiteral("no-such-group-brx"));
    // Both peers passed under the first rule, so these refusals come from the empty lookup and the
    // unknown group.
    EXPECT_FALSE(bare.check(account(502)).allowed);
    EXPECT_FALSE(bare.check(account(900, groupId)).allowed);
}

} // namespace
