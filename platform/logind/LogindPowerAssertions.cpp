/*
 * Holds each power assertion as a logind inhibitor, which lasts as long as its file descriptor is
 * open. create() checks the arguments, asks logind for a blocking idle lock and files the
 * descriptor under a new id; release() closes it, and the destructor closes those that remain. One
 * mutex covers the table, the id counter and the flag for the single log line.
 */
#include "platform/logind/LogindPowerAssertions.h"

#include "platform/logind/LogindSystemPower.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace platform::logind {

LogindPowerAssertions::LogindPowerAssertions(QDBusConnection bus, LogSink log)
    : bus_(std::move(bus)), log_(std::move(log)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
    for (const auto& [id, descriptor] : held_) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

// Runs under mutex_, taken by create(). The flag is not reset, so a failure after a later success
// stays silent too.
void LogindPowerAssertions::logOnce(const QString& line) {
    if (toldAbsent_)
        return;
    toldAbsent_ = true;
    if (log_)
        log_(line);
}

// `why` must not be null; it is written on each path that returns -1.
int LogindPowerAssertions::inhibit(const QString& name, QString* why) {
    if (!bus_.isConnected()) {
        *why = QStringLiteral("the system bus cannot be reached (%1)").arg(bus_.lastError().message());
        return -1;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Brenmoralix") << name << QStringLiteral("block");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kLogindCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *why = QStringLiteral("logind gave no inhibitor (%1)").arg(reply.errorMessage());
        return -1;
    }
    // The duplicate is numbered 3 or above, clear of the standard streams, and closes on exec: a
    // copy inherited by a child program would keep the lock held after release().
    const auto descriptor = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    // A descriptor of our own: the reply's copy closes as the reply goes.
    const int held = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (held < 0)
        *why = QStringLiteral("logind's inhibitor could not be kept");
    return held;
}

IOReturn LogindPowerAssertions::create(const QString& type, const QString& name, power::AssertionId& id, int level) {
    // Cleared first so that a refusal leaves 0, which is not an id handed out here: the counter is
    // raised before use and starts at 1.
    id = 0;
    if (name.isEmpty() || (level != power::kAssertionLevelOn && level != power::kAssertionLevelOff))
        return kIOReturnBadArgument;
    if (type == power::kAssertionDisableInflow)
        return kIOReturnUnsupported;
    if (type != power::kAssertionPreventUserIdleSystemSleep)
        return kIOReturnBadArgument;
    // Kept through the blocking call to logind, so other create() and release() calls wait for its
    // reply or timeout.
    std::lock_guard lock(mutex_);
    // At level off no inhibitor is asked for, yet the assertion gets an id and is released like
    // the others.
    int descriptor = -1;
    if (level == power::kAssertionLevelOn) {
        QString why;
        descriptor = inhibit(name, &why);
        if (descriptor < 0) {
            logOnce(QStringLiteral("⚠️ [POWER] Power assertions are not held: %1; the machine may sleep while "
                                   "idle.")
                        .arg(why));
            return kIOReturnNoDevice;
        }
    }
    id = ++lastId_;
    held_.emplace(id, descriptor);
    return kIOReturnSuccess;
}

IOReturn LogindPowerAssertions::release(power::AssertionId id) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(id);
    if (found == held_.end())
        return kIOReturnNotFound;
    if (found->second >= 0)
        ::close(found->second);
    // Erased along with the close, so a second release of the same id gets kIOReturnNotFound and
    // cannot close a number the process has since reused.
    held_.erase(found);
    return kIOReturnSuccess;
}

} // namespace platform::logind
