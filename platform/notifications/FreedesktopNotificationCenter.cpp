/*
 * Shows and closes desktop notices through the org.freedesktop.Notifications D-Bus interface and
 * passes the user's clicks back. A request without a trigger goes through onMainQueue() to show();
 * one with a trigger waits in pending_, whose callback ends in the same show(). The server's reply
 * to Notify supplies the numeric id that later events refer to: shownIdByRequest_ leads from
 * request to id, userInfoByShownId_ from id to payload, and the two signal slots search them to
 * deliver a click or forget a closed notice. These maps have no lock, whereas status_ is atomic
 * and pending_ locks itself.
 */
#include "platform/notifications/FreedesktopNotificationCenter.h"

#include "platform/identity/CodeSignature.h"
#include "platform/servicemanagement/PropertyList.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QUrl>

namespace platform::notifications {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kApplicationName = QStringLiteral("Brenmoralix");

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The server's urgency levels: low, normal, critical. A time-sensitive notice is shown at once
// but goes away like any other; the server's "critical" would keep it on screen until dismissed
// and let it through do-not-disturb, which none of our notices asks for.
uchar urgency(InterruptionLevel level) {
    switch (level) {
    case InterruptionLevel::Passive:
        return 0;
    case InterruptionLevel::Active:
    case InterruptionLevel::TimeSensitive:
        return 1;
    }
    return 1;
}

} // namespace

FreedesktopNotificationCenter::Sender
FreedesktopNotificationCenter::Sender::ofBundleHolding(const QString& executablePath) {
    const std::optional<QString> bundle = identity::enclosingBundle(executablePath);
    if (!bundle)
        return {};
    const std::optional<QVariantMap> info =
        servicemanagement::readPropertyList(*bundle + QStringLiteral("/Contents/Info.plist"));
    if (!info)
        return {};
    Sender sender;
    // A missing key yields an empty string, and show() then leaves out the desktop-entry hint
    // rather than sending a blank one.
    sender.desktopEntry = info->value(QStringLiteral("CFBundleIdentifier")).toString();
    const QString iconFile = info->value(QStringLiteral("CFBundleIconFile")).toString();
    // A plain file name inside Resources; anything else is not the bundle's icon.
    if (!iconFile.isEmpty() && !iconFile.contains(QLatin1Char('/')) && iconFile != QLatin1String("..")) {
        const QString path = *bundle + QStringLiteral("/Contents/Resources/") + iconFile;
        // The name "." passes the test above but leads to the Resources directory itself, so only
        // a regular file is accepted.
        if (QFileInfo(path).isFile())
            sender.iconPath = path;
    }
    return sender;
}

// Evaluated as part of the constructor's default argument, so the QCoreApplication must exist
// before a centre is made without an explicit sender.
QString FreedesktopNotificationCenter::currentExecutable() {
    return QCoreApplication::applicationFilePath();
}

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus, Scheduler& scheduler,
                                                             QTimeZone timeZone, Sender sender)
    : bus_(std::move(bus)), scheduler_(scheduler), sender_(std::move(sender)),
      pending_(scheduler, std::move(timeZone), [this](const Request& request) { show(request, {}); }) {
    // The string-based SLOT() form finds the slots through the meta-object, so their names and
    // parameter types must stay in step with the D-Bus signals: two uints here, a uint and a
    // string below.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

bool FreedesktopNotificationCenter::serverAvailable(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kService))
        return true;
    // A server that is not running yet still counts if the bus can start it, since the first
    // method call then launches it.
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

std::optional<QDBusConnection> FreedesktopNotificationCenter::userSessionBus(uid_t uid) {
    const QString socket = QStringLiteral("/run/user/%1/bus").arg(uid);
    if (!QFileInfo::exists(socket))
        return std::nullopt;
    QDBusConnection bus =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=") + socket, QStringLiteral("brx-user-%1").arg(uid));
    if (!bus.isConnected())
        return std::nullopt;
    return bus;
}

AuthorizationStatus FreedesktopNotificationCenter::authorizationStatus() const {
    return status_.load();
}

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationCompletion completion) {
    onMainQueue([this, completion = std::move(completion)] {
        // The protocol has no permission request, so this harmless query stands in for one:
        // whatever the reply contains, its arrival means granted, and an error means denied with
        // the error's text.
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetServerInformation"))), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, completion](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const bool granted = !w->isError();
            status_.store(granted ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied);
            if (completion)
                completion(granted, granted ? QString() : w->error().message());
        });
    });
}

void FreedesktopNotificationCenter::setCategories(const QList<Category>& categories) {
    onMainQueue([this, categories] {
        // The new list replaces the old one entirely, and a repeated identifier keeps its last
        // entry. Notices already on screen keep the buttons they were sent with.
        actionsByCategory_.clear();
        for (const Category& category : categories)
            actionsByCategory_.insert(category.identifier, category.actions);
    });
}

void FreedesktopNotificationCenter::add(const Request& request, AddCompletion completion) {
    // For a triggered request, success means only that it was scheduled, and the completion runs
    // right here on the caller's thread. A failure to show it later has no completion to go to, so
    // show() logs it.
    if (request.trigger) {
        pending_.add(request);
        if (completion)
            completion(QString());
        return;
    }
    onMainQueue([this, request, completion = std::move(completion)] { show(request, completion); });
}

void FreedesktopNotificationCenter::removePendingRequests(const QStringList& identifiers) {
    pending_.remove(identifiers);
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(const QStringList& identifiers) {
    onMainQueue([this, identifiers] {
        for (const QString& identifier : identifiers) {
            const auto it = shownIdByRequest_.constFind(identifier);
            if (it == shownIdByRequest_.constEnd())
                continue;
            QDBusMessage message = call(QStringLiteral("CloseNotification"));
            // The id must be copied into the message before the entry is erased. Erasing at once,
            // without waiting for the reply, means a late click on this notice finds no request
            // and is dropped; its userInfo stays until the server reports the closure.
            message << *it;
            bus_.asyncCall(message);
            shownIdByRequest_.erase(it);
        }
    });
}

QList<Request> FreedesktopNotificationCenter::pendingRequests() const {
    return pending_.list();
}

std::optional<uint> FreedesktopNotificationCenter::shownIdentifier(const QString& requestIdentifier) const {
    const auto it = shownIdByRequest_.constFind(requestIdentifier);
    return it == shownIdByRequest_.constEnd() ? std::nullopt : std::optional<uint>(*it);
}

void FreedesktopNotificationCenter::closeShown(const QList<uint>& shownIds, std::function<void(int closed)> done) {
    struct Tally {
        int waiting = 0;
        int closed = 0;
    };
    // The replies share this tally, which outlives the call. Waiting starts at the full count so
    // that no early reply can finish the job: with three ids of which one is already gone, it
    // falls 3, 2, 1, 0 and done gets 2.
    const auto tally = std::make_shared<Tally>(Tally{int(shownIds.size()), 0});
    if (shownIds.isEmpty() && done)
        done(0);
    for (const uint id : shownIds) {
        QDBusMessage message = call(QStringLiteral("CloseNotification"));
        message << id;
        auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [tally, done](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            // A notice that is already gone answers with an error: there is nothing left to close.
            tally->closed += w->isError() ? 0 : 1;
            if (--tally->waiting == 0 && done)
                done(tally->closed);
        });
    }
}

void FreedesktopNotificationCenter::show(const Request& request, AddCompletion completion) {
    // The "default" action is how the server reports a click on the notice itself.
    QStringList actions{defaultActionIdentifier, QString()};
    // The protocol takes a flat list of key and label pairs, so one action "open" titled "Open"
    // gives "default", "", "open", "Open". An unknown category adds nothing.
    for (const Action& action : actionsByCategory_.value(request.content.categoryIdentifier))
        actions << action.identifier << action.title;
    QVariantMap hints;
    // The hint must travel as a D-Bus byte; fromValue keeps the uchar type, where a plain int
    // would be sent as a different type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgency(request.content.level)));
    if (request.content.defaultSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);
    if (!sender_.desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), sender_.desktopEntry);
    const QString icon = sender_.iconPath.isEmpty() ? QString() : QUrl::fromLocalFile(sender_.iconPath).toString();

    QDBusMessage message = call(QStringLiteral("Notify"));
    // The argument order is fixed by the protocol. The 0 means that no earlier notice is replaced,
    // and the -1 leaves the display time to the server.
    message << kApplicationName << uint(0) << icon << request.content.title << request.content.body << actions << hints
            << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, identifier = request.identifier, userInfo = request.content.userInfo,
         completion](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            // Nothing is recorded for a notice that failed, so both maps hold only ids the server
            // has handed out.
            if (reply.isError()) {
                if (completion)
                    completion(reply.error().message());
                else
                    log_.error(
                        QStringLiteral("Scheduled notice %1 not shown: %2").arg(identifier, reply.error().message()));
                return;
            }
            shownIdByRequest_.insert(identifier, reply.value());
            userInfoByShownId_.insert(reply.value(), userInfo);
            if (completion)
                completion(QString());
        });
}

void FreedesktopNotificationCenter::onNotificationClosed(uint id, uint) {
    // Closures of other programs' notices may arrive here too; their ids match nothing in either
    // map. The second map is keyed by request, hence the search by value.
    userInfoByShownId_.remove(id);
    for (auto it = shownIdByRequest_.begin(); it != shownIdByRequest_.end(); ++it) {
        if (*it == id) {
            shownIdByRequest_.erase(it);
            return;
        }
    }
}

void FreedesktopNotificationCenter::onActionInvoked(uint id, const QString& actionKey) {
    // The server tells every client of the bus; only our own notices answer.
    for (auto it = shownIdByRequest_.cbegin(); it != shownIdByRequest_.cend(); ++it) {
        if (*it == id) {
            // The response holds its own copies, and the loop ends right after the handler, which
            // may itself remove notices and so invalidate the iterator.
            deliverResponse({it.key(), actionKey, userInfoByShownId_.value(id)});
            return;
        }
    }
}

// On the main queue the task runs before this returns; from elsewhere it is posted and runs later,
// so callers cannot rely on its effect yet.
void FreedesktopNotificationCenter::onMainQueue(Task task) {
    if (scheduler_.isMainQueue())
        task();
    else
        scheduler_.post(std::move(task));
}

} // namespace platform::notifications

#include "moc_FreedesktopNotificationCenter.cpp"
