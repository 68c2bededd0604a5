/*
 * Turns each notice into the arguments of one agent run and acts on the answer that comes back. An
 * add without a trigger goes straight to post, and one with a trigger reaches post when the
 * pending list calls back; both end in posted, which records the shown notice, falls back to the
 * log or reports a failure. Later withdrawals look up the recorded identifiers. The mutex guards
 * the actions and the shown notices and is never held while the agent is started or a completion
 * runs. The static functions build and check the arguments for both sides, so their keys and forms
 * must change together.
 */
#include "platform/notifications/UserAgentNotificationCenter.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace platform::notifications {
namespace {

// Notices the service may still want to withdraw; servers drop a notice after its time on screen.
constexpr std::size_t kMaxShown = 16;

const QString kPost = QStringLiteral("post");
const QString kWithdraw = QStringLiteral("withdraw");

} // namespace

// The callback passes no completion because add has already called it for a scheduled request;
// posted then logs a failure instead. The members are initialised in declaration order, so
// fallback_ copies timeZone before pending_ moves it.
UserAgentNotificationCenter::UserAgentNotificationCenter(UserAgentProgram agent, Scheduler& scheduler,
                                                         QTimeZone timeZone)
    : agent_(std::move(agent)), scheduler_(scheduler), fallback_(scheduler, timeZone),
      pending_(scheduler, std::move(timeZone), [this](const Request& request) { post(request, {}); }) {}

UserAgentNotificationCenter::~UserAgentNotificationCenter() = default;

AuthorizationStatus UserAgentNotificationCenter::authorizationStatus() const {
    return status_.load();
}

void UserAgentNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    // A notice is always shown, by the desktop or, without one, in the log; asking costs no run.
    status_.store(AuthorizationStatus::Authorized);
    if (completion)
        completion(true, QString());
}

void UserAgentNotificationCenter::setCategories(const QList<Category>& categories) {
    const std::lock_guard lock(mutex_);
    // The new list replaces the old one entirely. If two categories share an identifier, the later
    // one's actions stay.
    actionsByCategory_.clear();
    for (const Category& category : categories)
        actionsByCategory_.insert(category.identifier, category.actions);
}

void UserAgentNotificationCenter::add(const Request& request, AddCompletion completion) {
    if (request.trigger) {
        // For a scheduled request, success means only that it was taken into the pending list, not
        // that it was shown.
        pending_.add(request);
        if (completion)
            completion(QString());
        return;
    }
    post(request, std::move(completion));
}

void UserAgentNotificationCenter::removePendingRequests(const QStringList& identifiers) {
    pending_.remove(identifiers);
}

void UserAgentNotificationCenter::removeDeliveredNotifications(const QStringList& identifiers) {
    QList<uint> shownIds;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (identifiers.contains(it->first)) {
                shownIds.append(it->second);
                // The entry is forgotten before the agent answers, so a failed withdrawal is
                // logged but not tried again. An identifier shown several times yields all its
                // recorded ids.
                it = shown_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Without an id there is nothing to withdraw, and parseWithdrawArguments refuses a command
    // that has no ids.
    if (shownIds.isEmpty())
        return;
    agent_.runAsync(withdrawArguments(shownIds), scheduler_,
                    [this, alive = std::weak_ptr<int>(alive_)](const std::optional<ProgramAnswer>& answer) {
                        // The expiry test must come first: once the centre is gone, log_ may not
                        // be touched. No answer at all is passed over silently.
                        if (alive.expired() || !answer || answer->answer)
                            return;
                        log_.error(QStringLiteral("Notices not withdrawn: the agent %1").arg(answer->failure));
                    });
}

QList<Request> UserAgentNotificationCenter::pendingRequests() const {
    return pending_.list();
}

void UserAgentNotificationCenter::post(const Request& request, AddCompletion completion) {
    QList<Action> actions;
    {
        const std::lock_guard lock(mutex_);
        // The actions are looked up when the notice is posted, so a scheduled one uses the
        // categories set by then. An unknown category gives an empty list.
        actions = actionsByCategory_.value(request.content.categoryIdentifier);
    }
    // The request is captured by value because the caller's reference may be gone when the agent
    // ends.
    agent_.runAsync(postArguments(request, actions), scheduler_,
                    [this, alive = std::weak_ptr<int>(alive_), request,
                     completion = std::move(completion)](const std::optional<ProgramAnswer>& answer) {
                        if (!alive.expired())
                            posted(request, answer, completion);
                    });
}

void UserAgentNotificationCenter::posted(const Request& request, const std::optional<ProgramAnswer>& answer,
                                         const AddCompletion& completion) {
    // A failure is told once: to the completion when there is one, otherwise to the log, since
    // nobody else would hear of it.
    const auto fail = [&](const QString& why) {
        if (completion)
            completion(why);
        else
            log_.error(QStringLiteral("Scheduled notice %1 not shown: %2").arg(request.identifier, why));
    };
    // No console user's session, or no server in it: the log shows the notice.
    if (!answer || (answer->answer && answer->answer->value(QStringLiteral("shown")) == QJsonValue(false))) {
        Request now = request;
        // The notice is due now, so the copy drops its trigger and is handed on as one to show at
        // once.
        now.trigger.reset();
        fallback_.add(now, completion);
        return;
    }
    // Here the agent was run but gave no readable reply, which is a failure and does not go to the
    // fallback.
    if (!answer->answer) {
        fail(QStringLiteral("the agent %1").arg(answer->failure));
        return;
    }
    const QJsonObject& reply = *answer->answer;
    const std::optional<qint64> id = wholeNumberIn(reply.value(QStringLiteral("id")));
    // Success needs all of these together: exit status 0, shown being exactly true, and a whole id
    // from 0 to 4294967295, so that the cast to uint below loses nothing.
    if (answer->exitStatus != 0 || reply.value(QStringLiteral("shown")) != QJsonValue(true) || !id || *id < 0 ||
        *id > qint64(UINT32_MAX)) {
        const QJsonValue error = reply.value(QStringLiteral("error"));
        // The agent's own error text is passed on only with exit status 1; any other mismatch gets
        // the general message.
        fail(error.isString() && answer->exitStatus == 1 ? error.toString()
                                                         : QStringLiteral("the agent gave an answer it should not"));
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        shown_.emplace_back(request.identifier, uint(*id));
        // The seventeenth notice pushes out the oldest, which removeDeliveredNotifications can
        // then no longer withdraw.
        if (shown_.size() > kMaxShown)
            shown_.pop_front();
    }
    if (completion)
        completion(QString());
}

// The trigger is left out, as the agent shows the notice at once. The level travels as its enum
// number, which parsePostArguments checks against the known levels.
QStringList UserAgentNotificationCenter::postArguments(const Request& request, const QList<Action>& actions) {
    QJsonArray actionList;
    for (const Action& action : actions)
        actionList.append(
            QJsonObject{{QStringLiteral("identifier"), action.identifier}, {QStringLiteral("title"), action.title}});
    QJsonObject userInfo;
    for (auto it = request.content.userInfo.cbegin(); it != request.content.userInfo.cend(); ++it)
        userInfo.insert(it.key(), it.value());
    const QJsonObject notice{{QStringLiteral("identifier"), request.identifier},
                             {QStringLiteral("title"), request.content.title},
                             {QStringLiteral("body"), request.content.body},
                             {QStringLiteral("sound"), request.content.defaultSound},
                             {QStringLiteral("level"), int(request.content.level)},
                             {QStringLiteral("category"), request.content.categoryIdentifier},
                             {QStringLiteral("actions"), actionList},
                             {QStringLiteral("userInfo"), userInfo}};
    return {kPost, QString::fromUtf8(QJsonDocument(notice).toJson(QJsonDocument::Compact))};
}

// Reads back what postArguments wrote. Any missing or mistyped field refuses the whole notice, so
// a caller never gets a partly filled Post; unknown extra keys are ignored.
std::optional<UserAgentNotificationCenter::Post>
UserAgentNotificationCenter::parsePostArguments(const QStringList& arguments) {
    if (arguments.size() != 2 || arguments.at(0) != kPost)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(arguments.at(1).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject notice = document.object();
    // A missing key reads as undefined, which is not a string, so this catches absent fields as
    // well as wrong types.
    for (const char* text : {"identifier", "title", "body", "category"})
        if (!notice.value(QLatin1String(text)).isString())
            return std::nullopt;
    const QJsonValue level = notice.value(QStringLiteral("level"));
    if (!notice.value(QStringLiteral("sound")).isBool() || !level.isDouble() ||
        !notice.value(QStringLiteral("actions")).isArray() || !notice.value(QStringLiteral("userInfo")).isObject())
        return std::nullopt;
    // Compared as a double before the cast: 1.5 matches no level and is refused, where a cast
    // first would have cut it to 1.
    const double levelValue = level.toDouble();
    if (levelValue != int(InterruptionLevel::Passive) && levelValue != int(InterruptionLevel::Active) &&
        levelValue != int(InterruptionLevel::TimeSensitive))
        return std::nullopt;

    Post post;
    post.request.identifier = notice.value(QStringLiteral("identifier")).toString();
    // Title, body and category may be empty, but the identifier may not.
    if (post.request.identifier.isEmpty())
        return std::nullopt;
    post.request.content.title = notice.value(QStringLiteral("title")).toString();
    post.request.content.body = notice.value(QStringLiteral("body")).toString();
    post.request.content.defaultSound = notice.value(QStringLiteral("sound")).toBool();
    post.request.content.level = static_cast<InterruptionLevel>(int(levelValue));
    post.request.content.categoryIdentifier = notice.value(QStringLiteral("category")).toString();
    for (const QJsonValue& value : notice.value(QStringLiteral("actions")).toArray()) {
        // toObject gives an empty object for a value of another type, so both reads can come
        // before the isObject test.
        const QJsonValue identifier = value.toObject().value(QStringLiteral("identifier"));
        const QJsonValue title = value.toObject().value(QStringLiteral("title"));
        if (!value.isObject() || !identifier.isString() || !title.isString() || identifier.toString().isEmpty())
            return std::nullopt;
        post.actions.append({identifier.toString(), title.toString()});
    }
    const QJsonObject userInfo = notice.value(QStringLiteral("userInfo")).toObject();
    for (auto it = userInfo.constBegin(); it != userInfo.constEnd(); ++it) {
        // User info holds text only; a number or nested object refuses the notice instead of being
        // converted.
        if (!it.value().isString())
            return std::nullopt;
        post.request.content.userInfo.insert(it.key(), it.value().toString());
    }
    return post;
}

// Ids 7 and 12 become the three arguments withdraw, 7, 12.
QStringList UserAgentNotificationCenter::withdrawArguments(const QList<uint>& shownIds) {
    QStringList arguments{kWithdraw};
    for (const uint id : shownIds)
        arguments.append(QString::number(id));
    return arguments;
}

std::optional<QList<uint>> UserAgentNotificationCenter::parseWithdrawArguments(const QStringList& arguments) {
    if (arguments.size() < 2 || arguments.at(0) != kWithdraw)
        return std::nullopt;
    QList<uint> ids;
    // One bad argument refuses the whole list. Writing the number back and comparing catches forms
    // that toUInt accepts: 007 parses as 7, but 7 is not the same text.
    for (const QString& argument : arguments.mid(1)) {
        bool ok = false;
        const uint id = argument.toUInt(&ok);
        // Digits only: no sign, no space, no other base.
        if (!ok || id == 0 || argument != QString::number(id))
            return std::nullopt;
        ids.append(id);
    }
    return ids;
}

} // namespace platform::notifications
