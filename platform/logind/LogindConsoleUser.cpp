/*
 * Finds out who sits at the machine by asking logind over D-Bus for seat0's active session, then
 * that session's user name, then that user's home in the passwd database. Nothing is cached: each
 * query starts again from the seat with blocking calls, and a failed step ends as no user. Changes
 * are noticed through the seat's PropertiesChanged signal and through a watcher on the owner of
 * logind's bus name. Both run the one stored handler without telling it what changed, so the
 * receiver has to query again.
 */
#include "platform/logind/LogindConsoleUser.h"

#include "platform/logind/LogindSystemPower.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDir>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform::logind {
namespace {

const QString kSeatPath = QStringLiteral("/org/freedesktop/login1/seat/seat0");
const QString kSeatInterface = QStringLiteral("org.freedesktop.login1.Seat");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// A property of a logind object; an invalid value when logind does not give it.
QVariant logindProperty(const QDBusConnection& bus, const QString& path, const QString& interface,
                        const QString& name) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, path, kPropertiesInterface, QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kLogindCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps its value in a D-Bus variant, which is unwrapped here so that callers
    // see the plain value.
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The object path of seat0's active session; none when nobody is at the seat.
std::optional<QString> activeSessionPath(const QDBusConnection& bus) {
    const QVariant active = logindProperty(bus, kSeatPath, kSeatInterface, QStringLiteral("ActiveSession"));
    // ActiveSession is a structure of session id and object path, which QtDBus hands over still
    // packed as a QDBusArgument. The invalid value of a failed read does not convert either, so it
    // ends here too.
    if (!active.canConvert<QDBusArgument>())
        return std::nullopt;
    QString id;
    QDBusObjectPath path;
    const auto argument = active.value<QDBusArgument>();
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    // With no active session logind still answers, with an empty id and the path "/".
    if (id.isEmpty() || path.path().isEmpty() || path.path() == QLatin1String("/"))
        return std::nullopt;
    return path.path();
}

std::optional<QString> homeOf(const QString& user) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no size, hence the fallback. An entry too large for
    // the buffer makes getpwnam_r() fail, which counts as no home; an unknown user is a return of
    // 0 with `found` left null.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    if (::getpwnam_r(user.toLocal8Bit().constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return std::nullopt;
    // pw_dir points into `buffer`, so the text is copied out before the buffer goes.
    const QString home = QString::fromLocal8Bit(found->pw_dir);
    if (!QDir::isAbsolutePath(home))
        return std::nullopt;
    // Brings different spellings of a path to one form: "/home//u/" becomes "/home/u".
    return QDir::cleanPath(home);
}

} // namespace

LogindConsoleUser::LogindConsoleUser(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindConsoleUser::~LogindConsoleUser() {
    unsubscribe();
}

std::optional<QString> LogindConsoleUser::consoleUser() {
    if (!bus_.isConnected())
        return std::nullopt;
    const std::optional<QString> session = activeSessionPath(bus_);
    if (!session)
        return std::nullopt;
    // The session can end between the two calls. The read then yields an invalid value, whose
    // string is empty, and the answer is no user.
    const QString name = logindProperty(bus_, *session, kSessionInterface, QStringLiteral("Name")).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

std::optional<power::ConsoleAccount> LogindConsoleUser::consoleAccount() {
    const std::optional<QString> user = consoleUser();
    if (!user)
        return std::nullopt;
    const std::optional<QString> home = homeOf(*user);
    if (!home)
        return std::nullopt;
    return power::ConsoleAccount{*user, *home};
}

bool LogindConsoleUser::setChangeHandler(std::function<void()> handler) {
    // Stored before the subscription is tried, so it stays in place even when false is returned.
    // With a subscription already there, only the handler is swapped.
    handler_ = std::move(handler);
    if (!handler_) {
        unsubscribe();
        return true;
    }
    if (subscribed_)
        return true;
    // The bus accepts a signal subscription for a name nobody owns, so connect() alone would not
    // show that logind is missing.
    if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kLogindService).value())
        return false;
    subscribed_ = bus_.connect(kLogindService, kSeatPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                               this, SLOT(seatChanged(QString, QVariantMap, QStringList)));
    if (!subscribed_)
        return false;
    // Made only once the signal is connected and deleted in unsubscribe(), so that it exists just
    // as long as subscribed_ is true.
    ownerWatcher_ = new QDBusServiceWatcher(kLogindService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(ownerWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        if (handler_)
            handler_();
    });
    return true;
}

// May be called repeatedly, and without a subscription: the flag guards the disconnect, and
// deleting a null watcher does nothing.
void LogindConsoleUser::unsubscribe() {
    if (subscribed_)
        bus_.disconnect(kLogindService, kSeatPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                        SLOT(seatChanged(QString, QVariantMap, QStringList)));
    subscribed_ = false;
    delete ownerWatcher_;
    ownerWatcher_ = nullptr;
}

void LogindConsoleUser::seatChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated) {
    const QString active = QStringLiteral("ActiveSession");
    // The signal carries a property either with its new value or merely as invalidated. Both
    // count, since the value is not read here; changes to the seat's other properties are dropped.
    if (interface != kSeatInterface || (!changed.contains(active) && !invalidated.contains(active)))
        return;
    if (handler_)
        handler_();
}

} // namespace platform::logind

#include "moc_LogindConsoleUser.cpp"
