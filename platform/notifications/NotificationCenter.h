#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace platform::notifications {

enum class AuthorizationStatus { NotDetermined, Denied, Authorized };

// How strongly a notice interrupts; the numbers are the platform's own values.
enum class InterruptionLevel { Passive = 0, Active = 1, TimeSensitive = 2 };

struct Action {
    QString identifier;
    QString title;
};

// A category names the actions offered with every notice that carries its identifier.
struct Category {
    QString identifier;
    QList<Action> actions;
};

// A moment in the user's local time, to the minute. A trigger fires once, when the local time
// reaches it; one that lies in the past never fires.
struct CalendarTrigger {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    friend bool operator==(const CalendarTrigger&, const CalendarTrigger&) = default;
};

struct Content {
    QString title;
    QString body;
    bool defaultSound = true;
    InterruptionLevel level = InterruptionLevel::Active;
    QString categoryIdentifier;
    // Handed back with the user's response to the notice (for example the address it offers).
    QMap<QString, QString> userInfo;
};

struct Request {
    QString identifier;
    Content content;
    // None: shown at once.
    std::optional<CalendarTrigger> trigger;
};

// The user's answer to a notice that was shown: the action chosen, or `defaultActionIdentifier` for
// a click on the notice itself.
struct Response {
    QString requestIdentifier;
    QString actionIdentifier;
    QMap<QString, QString> userInfo;
};
inline const QString defaultActionIdentifier = QStringLiteral("default");
using ResponseHandler = std::function<void(const Response&)>;

// Empty text on success, the reason otherwise.
using AddCompletion = std::function<void(const QString& error)>;
using AuthorizationCompletion = std::function<void(bool granted, const QString& error)>;

// The user-notification centre of the process. Calls return at once; completions run on the main
// queue, or at once on the caller's thread when the answer is already known.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual AuthorizationStatus authorizationStatus() const = 0;
    // Asks to show alerts, play sounds and badge.
    virtual void requestAuthorization(AuthorizationCompletion completion) = 0;
    virtual void setCategories(const QList<Category>& categories) = 0;
    // Adds a request; a pending request with the same identifier is replaced.
    virtual void add(const Request& request, AddCompletion completion) = 0;
    virtual void removePendingRequests(const QStringList& identifiers) = 0;
    virtual void removeDeliveredNotifications(const QStringList& identifiers) = 0;
    virtual QList<Request> pendingRequests() const = 0;

    // Receives the user's responses to shown notices, on the main queue. One handler: a new one
    // replaces the last; an empty one drops them.
    void setResponseHandler(ResponseHandler handler);

    // The centre of the process: the one its start installed (the application's is the desktop's,
    // desktopNotificationCenter(); the service's runs its agent in the console user's session), or
    // until then a centre that writes each notice to the log. Which centre a program uses is its own
    // choice, so that a program never loads what another's centre needs.
    static NotificationCenter& current();
    // Installs `center`, which must outlive its use, as the current one; nullptr restores the log.
    static void setCurrent(NotificationCenter* center);

protected:
    void deliverResponse(const Response& response) const;

private:
    mutable std::mutex responseMutex_;
    ResponseHandler responseHandler_;
};

} // namespace platform::notifications
