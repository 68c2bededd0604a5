/*
 * Checks how NotificationService asks for permission, posts, removes and logs, using a center that
 * records calls and answers as told. Each test sets up the center's answers first, then builds the
 * service on it, and finally reads the result back from the center or from LogCapture. The center
 * is declared before the service and so outlives it.
 */
#include "core/services/NotificationService.h"
#include "platform/notifications/RecordingNotificationCenter.h"
#include "tests/core/services/LogCapture.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace platform::notifications;

namespace {

TEST(NotificationServiceTest, PermissionIsAskedOnlyWhileUndecided) {
    RecordingNotificationCenter center;
    center.answerAuthorization(false, QStringLiteral("denied by user"));
    NotificationService service(center);
    LogCapture log;

    service.requestPermissions();
    // The denial above has already decided the matter, so this second call must not reach the
    // center.
    service.requestPermissions();

    EXPECT_EQ(center.authorizationRequests(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Notification permission error: denied by user")));
}

TEST(NotificationServiceTest, EachPostIsASeparateNoticeNamedByIdAndUuid) {
    RecordingNotificationCenter center;
    NotificationService service(center);

    const QString first = service.scheduleNotification(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("low"));
    const QString second =
        service.scheduleNotification(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("low"));

    // The UUID part is in upper case and has no braces; the id and an underscore stand in front of
    // it.
    const QRegularExpression form(QStringLiteral("^low_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(form.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);
    ASSERT_EQ(center.delivered().size(), 2);
    EXPECT_EQ(center.delivered()[0].content.title, QStringLiteral("T"));
    EXPECT_TRUE(center.delivered()[0].content.defaultSound);
    EXPECT_FALSE(center.delivered()[0].trigger.has_value());
}

TEST(NotificationServiceTest, RemovalNeedsTheFullRequestIdentifier) {
    RecordingNotificationCenter center;
    NotificationService service(center);
    const QString posted =
        service.scheduleNotification(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("low"));

    // The bare id matches no delivered notice, yet it is still passed on as a pending identifier,
    // as the last check shows.
    service.removeNotifications({QStringLiteral("low")});
    EXPECT_EQ(center.delivered().size(), 1);

    service.removeNotifications({posted});
    EXPECT_TRUE(center.delivered().isEmpty());
    EXPECT_EQ(center.removedPendingIdentifiers(), (QStringList{QStringLiteral("low"), posted}));
}

TEST(NotificationServiceTest, RefusedPostIsLoggedWithTheBareIdentifier) {
    RecordingNotificationCenter center;
    center.refuseAdds(QStringLiteral("server gone"));
    NotificationService service(center);
    LogCapture log;

    service.scheduleNotification(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("low"));

    // The text names low as the caller gave it, without the underscore and UUID.
    EXPECT_TRUE(log.contains(QStringLiteral("Error scheduling notification 'low': server gone")));
}

} // namespace
