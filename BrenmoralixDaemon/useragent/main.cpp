// BrenmoralixUserAgent: the service's agent in the console user's session (see
// platform/process/UserAgentProgram.h), one run per use:
//   post NOTICE        shows a notice on the desktop; prints the server's identifier
//   withdraw ID...     closes notices shown by earlier runs
//   events FROM TO     prints the events of the user's calendar that overlap [FROM, TO) (milliseconds)
// It prints its answer as one line and exits 0 when it answered, 1 when the desktop refused and 2
// when its arguments are not what the service passes.

#include "platform/calendar/ConsoleUserEventStore.h"
#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/notifications/DesktopNotificationCenter.h"
#include "platform/notifications/FreedesktopNotificationCenter.h"
#include "platform/notifications/UserAgentNotificationCenter.h"

#include <QCoreApplication>

#include <cstdio>

using platform::printAnswer;
using platform::calendar::ConsoleUserEventStore;
using platform::notifications::FreedesktopNotificationCenter;
using platform::notifications::UserAgentNotificationCenter;

namespace {

constexpr int kAnswered = 0;
constexpr int kRefused = 1;

// An answer that did not get out is no answer.
int answer(const QJsonObject& reply, int status = kAnswered) {
    return printAnswer(reply) ? status : kRefused;
}

int post(const UserAgentNotificationCenter::Post& notice) {
    const std::optional<QDBusConnection> bus = platform::notifications::notificationServerBus();
    if (!bus)
        return answer({{QStringLiteral("shown"), false}});
    FreedesktopNotificationCenter center(*bus);
    center.setCategories({{notice.request.content.categoryIdentifier, notice.actions}});
    int status = kRefused;
    center.add(notice.request, [&](const QString& error) {
        const std::optional<uint> id = center.shownIdentifier(notice.request.identifier);
        if (error.isEmpty() && id)
            status = answer({{QStringLiteral("shown"), true}, {QStringLiteral("id"), double(*id)}});
        else
            status = answer({{QStringLiteral("error"), error.isEmpty() ? QStringLiteral("no identifier") : error}},
                            kRefused);
        QCoreApplication::exit();
    });
    QCoreApplication::exec();
    return status;
}

int withdraw(const QList<uint>& shownIds) {
    const std::optional<QDBusConnection> bus = platform::notifications::notificationServerBus();
    if (!bus)
        return answer({{QStringLiteral("withdrawn"), 0}});
    FreedesktopNotificationCenter center(*bus);
    int status = kRefused;
    center.closeShown(shownIds, [&](int closed) {
        status = answer({{QStringLiteral("withdrawn"), closed}});
        QCoreApplication::exit();
    });
    QCoreApplication::exec();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (const auto span = ConsoleUserEventStore::parseEventsArguments(arguments)) {
        // The calendar of the user this runs as.
        const platform::calendar::ICalendarFolderStore store(platform::calendar::CalendarLocation::forCurrentUser());
        return answer(ConsoleUserEventStore::eventsAnswer(store.events(span->from, span->to)));
    }
    if (const auto notice = UserAgentNotificationCenter::parsePostArguments(arguments))
        return post(*notice);
    if (const auto shownIds = UserAgentNotificationCenter::parseWithdrawArguments(arguments))
        return withdraw(*shownIds);
    std::fputs("usage: BrenmoralixUserAgent post NOTICE | withdraw ID... | events FROM TO\n", stderr);
    return platform::UserAgentProgram::badArguments;
}
