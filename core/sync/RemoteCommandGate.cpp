/*
 * Checks a command from another device and hands it to the accepted receiver if it passes. apply
 * asks admits for a verdict, keeps the command's time in the preferences, then forwards the
 * command. The next call to admits reads that time back, so check, keep and forward have to stay
 * in this order. A refusal leaves the kept time as it was.
 */
#include "core/sync/RemoteCommandGate.h"

#include "core/contract/DateForms.h"

namespace devicesync {

const QString RemoteCommandGate::kLastAppliedKey = QStringLiteral("bx_lastAppliedCommandTime");

namespace {

QString channelName(Source source) {
    switch (source) {
    case Source::Cloud:
        return QStringLiteral("the record store");
    case Source::LocalNetwork:
        return QStringLiteral("the local network");
    case Source::Bluetooth:
        return QStringLiteral("Bluetooth");
    }
    return QString();
}

} // namespace

// The scheduler is held by reference, so it must be non-null and outlive the gate. refusals_ logs
// through log_, which the class declares earlier and so builds first.
RemoteCommandGate::RemoteCommandGate(Collaborators collaborators)
    : scheduler_(*collaborators.scheduler), defaults_(std::move(collaborators.defaults)),
      currentDeviceID_(std::move(collaborators.currentDeviceID)), accepted_(collaborators.accepted),
      refusals_(
          scheduler_, [this](const QString& line) { log_.info(line); },
          [](const QString& why, int repeats) {
              return QStringLiteral("Remote command ignored %1 more times in the last minute: %2")
                  .arg(repeats)
                  .arg(why);
          }) {}

// Stops at the first check that fails and leaves its reason in why, which stays untouched on
// success.
bool RemoteCommandGate::admits(const SharedBatteryState& command, Source source, QString& why) const {
    const QString self = currentDeviceID_ ? currentDeviceID_() : QString();
    if (self.isEmpty()) {
        why = QStringLiteral("this Mac has no device identity yet");
        return false;
    }
    if (command.targetDeviceID ? *command.targetDeviceID != self : source != Source::Cloud) {
        why = QStringLiteral("it is not for this Mac");
        return false;
    }
    if (command.senderDeviceID && *command.senderDeviceID == self) {
        why = QStringLiteral("this Mac sent it");
        return false;
    }
    if (!command.commandTimestamp) {
        why = QStringLiteral("it carries no command time");
        return false;
    }
    const double time = contract::dates::secondsSince1970(*command.commandTimestamp);
    const double now = contract::dates::secondsSince1970(scheduler_.wallNow());
    // An age of exactly 300 s is refused and 299.9 s passes; in the next check exactly 60 s ahead
    // still passes.
    if (now - time >= double(kMaximumAge.count())) {
        why = QStringLiteral("it is older than %1 s").arg(kMaximumAge.count());
        return false;
    }
    if (time - now > double(kMaximumClockSkew.count())) {
        why = QStringLiteral("its time is more than %1 s ahead of this Mac's clock").arg(kMaximumClockSkew.count());
        return false;
    }
    // Equality counts as a repeat: with 1000 kept, a time of 1000 is refused and 1000.5 passes, so
    // a copy arriving by a second channel stops here.
    if (const auto last = defaults_->doubleValue(kLastAppliedKey); last && time <= *last) {
        why = QStringLiteral("a command as late was applied already");
        return false;
    }
    return true;
}

std::optional<platform::WallTime> RemoteCommandGate::lastApplied() const {
    const auto seconds = defaults_->doubleValue(kLastAppliedKey);
    return seconds ? contract::dates::fromSecondsSince1970(*seconds) : std::nullopt;
}

void RemoteCommandGate::apply(const SharedBatteryState& command, Source source) {
    Q_ASSERT_X(scheduler_.isMainQueue(), "RemoteCommandGate", "used off the main queue");
    QString why;
    if (!admits(command, source, why)) {
        // Repeats are counted by the text of why, so the reasons name fixed limits and not the
        // command's own time, which would make a new line of nearly every refusal.
        if (refusals_.note(why))
            log_.info(QStringLiteral("Remote command ignored: %1").arg(why));
        return;
    }
    // Kept before it is applied: a crash after applying must not let the same command in again.
    if (!defaults_->setDouble(kLastAppliedKey, contract::dates::secondsSince1970(*command.commandTimestamp))) {
        log_.error(QStringLiteral("Remote command not applied: its time could not be kept"));
        return;
    }
    // A command may come by several channels at once; the log says which one brought it first.
    log_.info(QStringLiteral("Remote command accepted from %1").arg(channelName(source)));
    if (accepted_)
        accepted_->apply(command, source);
}

} // namespace devicesync
