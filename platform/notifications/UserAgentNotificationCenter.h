#pragma once

#include "platform/log/Logger.h"
#include "platform/notifications/LoggingNotificationCenter.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/notifications/PendingRequests.h"
#include "platform/process/UserAgentProgram.h"

#include <QHash>
#include <QJsonObject>

#include <atomic>
#include <deque>
#include <mutex>

namespace platform::notifications {

// The centre of the service: its notices are shown on the console user's desktop by the agent
// (UserAgentProgram), one run per notice, so that the service itself never connects to a session
// bus. Requests with a calendar trigger wait here and the agent runs when one is due. When the
// agent finds no notification server, or there is no console user's session, the notice is written
// to the service's log, so none vanishes unseen.
//
// The service handles no responses to its notices (it sets no response handler): the agent posts
// and ends, without waiting for the user to act on the notice.
class UserAgentNotificationCenter final : public NotificationCenter {
public:
    UserAgentNotificationCenter(UserAgentProgram agent, Scheduler& scheduler = Scheduler::shared(),
                                QTimeZone timeZone = QTimeZone::systemTimeZone());
    ~UserAgentNotificationCenter() override;

    AuthorizationStatus authorizationStatus() const override;
    void requestAuthorization(AuthorizationCompletion completion) override;
    void setCategories(const QList<Category>& categories) override;
    void add(const Request& request, AddCompletion completion) override;
    void removePendingRequests(const QStringList& identifiers) override;
    void removeDeliveredNotifications(const QStringList& identifiers) override;
    QList<Request> pendingRequests() const override;

    // The exchange with the agent, both sides. Posting: the notice with its category's actions, as
    // one JSON argument; the agent answers {"shown":true,"id":N} with the server's identifier,
    // {"shown":false} when no server answers, or {"error":"..."}. Withdrawing: the server's
    // identifiers; the agent answers {"withdrawn":N}.
    static QStringList postArguments(const Request& request, const QList<Action>& actions);
    struct Post {
        Request request;
        QList<Action> actions;
    };
    static std::optional<Post> parsePostArguments(const QStringList& arguments);
    static QStringList withdrawArguments(const QList<uint>& shownIds);
    static std::optional<QList<uint>> parseWithdrawArguments(const QStringList& arguments);

private:
    void post(const Request& request, AddCompletion completion);
    void posted(const Request& request, const std::optional<ProgramAnswer>& answer, const AddCompletion& completion);

    const UserAgentProgram agent_;
    Scheduler& scheduler_;
    Logger log_{QStringLiteral("Notifications")};
    std::atomic<AuthorizationStatus> status_{AuthorizationStatus::NotDetermined};
    // Writes the notices that no desktop shows.
    LoggingNotificationCenter fallback_;
    PendingRequests pending_;
    // Runs of the agent that end after the centre is gone find it expired.
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    mutable std::mutex mutex_;
    QHash<QString, QList<Action>> actionsByCategory_;
    // The server's identifier of each notice shown, by request, to withdraw it; the oldest are
    // forgotten past a few, as the server lets them go by itself.
    std::deque<std::pair<QString, uint>> shown_;
};

} // namespace platform::notifications
