/*
 * Passes logind's PrepareForSleep on to a handler as numbered notices, and holds a delay inhibitor
 * so that a sleep waits for the handler's answer. registerForSystemPower() comes first: it takes
 * the first inhibitor with a blocking call and subscribes, while later ones are requested
 * asynchronously at each wake. An answer is matched to its sleep by notice_, and a reply to its
 * request by inhibitRequest_, so late ones are dropped.
 */
#include "platform/logind/LogindSystemPower.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace platform::logind {
namespace {

QDBusMessage inhibitCall() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Brenmoralix")
         << QStringLiteral("Pausing charging before sleep when the sleep rule asks for it") << QStringLiteral("delay");
    return call;
}

// Only these errors make registration fail. After another one, such as a denied permission, the
// notices are still followed, just without an inhibitor to delay the sleep.
bool meansAbsent(const QDBusMessage& reply) {
    const QDBusError::ErrorType error = QDBusError(reply).type();
    return error == QDBusError::ServiceUnknown || error == QDBusError::Disconnected || error == QDBusError::NoServer ||
           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

LogindSystemPower::LogindSystemPower(QDBusConnection bus, LogSink log) : bus_(std::move(bus)), log_(std::move(log)) {}

LogindSystemPower::~LogindSystemPower() {
    releaseInhibitor();
}

void LogindSystemPower::log(const QString& line) const {
    if (log_)
        log_(line);
}

bool LogindSystemPower::registerForSystemPower(Handler handler) {
    // Replaced even when already subscribed, so a second call swaps the handler without a second
    // subscription or inhibitor.
    handler_ = std::move(handler);
    if (subscribed_)
        return true;
    if (!bus_.isConnected()) {
        log(QStringLiteral("⚠️ [SLEEP] No sleep notices: the system bus cannot be reached (%1).")
                .arg(bus_.lastError().message()));
        return false;
    }
    // The first inhibitor is taken while registering: it also tells whether logind is there.
    const QDBusMessage reply = bus_.call(inhibitCall(), QDBus::Block, kLogindCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage && meansAbsent(reply)) {
        log(QStringLiteral("⚠️ [SLEEP] No sleep notices: logind is not on the system bus (%1).")
                .arg(reply.errorMessage()));
        return false;
    }
    subscribed_ = bus_.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                               SLOT(prepareForSleep(bool)));
    if (!subscribed_) {
        log(QStringLiteral("⚠️ [SLEEP] No sleep notices: logind's PrepareForSleep cannot be followed (%1).")
                .arg(bus_.lastError().message()));
        return false;
    }
    // Kept only once the signal is connected: an inhibitor without notices would never be answered
    // and would hold up each sleep to logind's limit.
    keepInhibitor(reply);
    return true;
}

// Serves both the blocking first call and the later asynchronous ones. A failure returns before
// inhibitor_ is touched.
void LogindSystemPower::keepInhibitor(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        log(QStringLiteral("⚠️ [SLEEP] logind gave no delay inhibitor (%1): the machine may sleep before the "
                           "sleep rule's write.")
                .arg(reply.errorMessage()));
        return;
    }
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    // A descriptor of our own: the reply's copies close theirs as they go, this one is closed at the answer.
    const int held = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (held < 0) {
        log(QStringLiteral("⚠️ [SLEEP] logind's delay inhibitor could not be kept: the machine may sleep before "
                           "the sleep rule's write."));
        return;
    }
    // Taken after the sleep was answered: logind must not wait for it.
    if (preparing_ && !awaitingAnswer_) {
        ::close(held);
        return;
    }
    // Closes the previous descriptor, if there is one, so that no more than one is held and none
    // leaks.
    releaseInhibitor();
    inhibitor_ = held;
}

void LogindSystemPower::takeInhibitor() {
    // If a second wake sends request 2 before the reply to request 1 is in, that reply finds 1 !=
    // 2 and is dropped, and its descriptor closes with it.
    const std::uint64_t request = ++inhibitRequest_;
    // The watcher is a child of this object, which is also the connection's context, so a reply
    // cannot reach it after its destruction.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(inhibitCall(), kLogindCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, request] {
        watcher->deleteLater();
        if (request == inhibitRequest_)
            keepInhibitor(watcher->reply());
    });
}

void LogindSystemPower::releaseInhibitor() {
    if (inhibitor_ < 0)
        return;
    ::close(inhibitor_);
    inhibitor_ = -1;
}

void LogindSystemPower::prepareForSleep(bool starting) {
    // Sleeps and wakes share the count: a first sleep is 1, its wake 2, the next sleep 3. An
    // answer of 1 arriving during that next sleep does not match.
    ++notice_;
    if (starting) {
        preparing_ = true;
        // Set before the handler runs, because the handler may call allowPowerChange() from
        // within; with the flag still false that answer would be ignored.
        awaitingAnswer_ = true;
        if (handler_)
            handler_(power::kMessageSystemWillSleep, notice_);
        return;
    }
    // Awake (or the sleep did not happen): a sleep left unanswered was let go by logind at its bound.
    preparing_ = false;
    awaitingAnswer_ = false;
    // After an unanswered sleep the old descriptor is still open here; after an answered one this
    // does nothing.
    releaseInhibitor();
    takeInhibitor();
    if (handler_) {
        // Both wake messages carry the same number and need no answer: with awaitingAnswer_ false,
        // allowPowerChange() ignores one.
        handler_(power::kMessageSystemWillPowerOn, notice_);
        handler_(power::kMessageSystemHasPoweredOn, notice_);
    }
}

void LogindSystemPower::allowPowerChange(std::int64_t argument) {
    // An answer to an earlier sleep must not let go of the inhibitor taken for the next.
    if (!awaitingAnswer_ || argument != notice_)
        return;
    // From here to the wake preparing_ stays true, so keepInhibitor() closes an inhibitor that
    // arrives only now. One that arrives before the answer is kept and released here.
    awaitingAnswer_ = false;
    releaseInhibitor();
}

} // namespace platform::logind

#include "moc_LogindSystemPower.cpp"
