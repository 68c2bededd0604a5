/*
 * Turns logind's inhibitors into the text of a power-assertion listing. assertionListing() sends
 * ListInhibitors without blocking; when the reply is in, inhibitorsIn() decodes it,
 * assertionListingText() picks and formats the blocking idle and sleep locks, and the text is
 * posted to the scheduler for the callback. A missing bus connection or an unusable reply takes
 * the same way through the scheduler, with nullopt in place of the text.
 */
#include "platform/logind/LogindInhibitors.h"

#include "platform/logind/LogindSystemPower.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>

#include <chrono>
#include <map>

namespace platform::logind {
namespace {

const QString kPreventSystemSleep = QStringLiteral("PreventSystemSleep");

// Weak blocks count like full ones; a lock in another mode is left out of the listing.
bool blocks(const Inhibitor& inhibitor) {
    return inhibitor.mode == QLatin1String("block") || inhibitor.mode == QLatin1String("block-weak");
}

// The listing's process name runs to the next ')': a name logind was given is kept to one line and
// free of parentheses.
QString processName(const Inhibitor& inhibitor) {
    QString name = inhibitor.who.simplified();
    // A name such as "tool (helper)" is listed as "tool [helper]".
    name.replace(QLatin1Char('('), QLatin1Char('[')).replace(QLatin1Char(')'), QLatin1Char(']'));
    return name.isEmpty() ? QStringLiteral("pid %1").arg(inhibitor.pid) : name;
}

// The reason stands between double quotes in the listing, so a double quote inside it becomes a
// single one and line breaks become spaces.
QString oneLine(const QString& text) {
    QString line = text.simplified();
    line.replace(QLatin1Char('"'), QLatin1Char('\''));
    return line;
}

std::optional<QList<Inhibitor>> inhibitorsIn(const QDBusMessage& reply) {
    // The signature is four strings and two unsigned 32-bit numbers per entry, just what the loop
    // below extracts and in that order. An empty array passes and gives an empty list, which is
    // different from nullopt.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        reply.signature() != QLatin1String("a(ssssuu)"))
        return std::nullopt;
    const auto argument = reply.arguments().constFirst().value<QDBusArgument>();
    QList<Inhibitor> list;
    argument.beginArray();
    while (!argument.atEnd()) {
        Inhibitor inhibitor;
        argument.beginStructure();
        argument >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> inhibitor.uid >>
            inhibitor.pid;
        argument.endStructure();
        list.append(inhibitor);
    }
    argument.endArray();
    return list;
}

} // namespace

QString assertionListingText(const QList<Inhibitor>& inhibitors, const QDateTime& now) {
    struct Line {
        // Points into the caller's list, which outlives the lines built here.
        const Inhibitor* inhibitor;
        QString type;
    };
    QList<Line> lines;
    // Both types start at 0 so that their status rows appear even when no lock is held.
    std::map<QString, int> counts{{power::kAssertionPreventUserIdleSystemSleep, 0}, {kPreventSystemSleep, 0}};
    for (const Inhibitor& inhibitor : inhibitors) {
        if (!blocks(inhibitor))
            continue;
        // Whole items are compared, not parts of the text. One inhibitor on "idle:sleep" gives two
        // lines and counts once under each type.
        const QStringList what = inhibitor.what.split(QLatin1Char(':'));
        if (what.contains(QLatin1String("idle")))
            lines.append({&inhibitor, power::kAssertionPreventUserIdleSystemSleep});
        if (what.contains(QLatin1String("sleep")))
            lines.append({&inhibitor, kPreventSystemSleep});
    }
    for (const Line& line : lines)
        ++counts[line.type];

    // Converted to UTC because the offset after it is fixed at +0000.
    QString text = now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000 \n");
    text += QStringLiteral("Assertion status system-wide:\n");
    for (const auto& [type, count] : counts)
        text += QStringLiteral("   %1 %2\n").arg(type, -30).arg(count);
    text += QStringLiteral("Listed by owning process:\n");
    for (qsizetype index = 0; index < lines.size(); ++index) {
        const Inhibitor& inhibitor = *lines[index].inhibitor;
        // The process id fills the upper 32 bits and the line's number, from 1, the lower, so that
        // two locks of one process get different handles. Process 1234 (0x4d2) on the first line
        // gives 0x000004d200000001.
        const auto handle = (static_cast<unsigned long long>(inhibitor.pid) << 32) | static_cast<unsigned>(index + 1);
        // logind does not say since when a lock is held.
        text += QStringLiteral("   pid %1(%2): [0x%3] 00:00:00 %4 named: \"%5\" \n")
                    .arg(inhibitor.pid)
                    .arg(processName(inhibitor))
                    .arg(handle, 16, 16, QLatin1Char('0'))
                    .arg(lines[index].type, oneLine(inhibitor.why));
    }
    return text;
}

LogindPmsetReadings::LogindPmsetReadings(QDBusConnection bus) : bus_(std::move(bus)) {}

std::optional<QString> LogindPmsetReadings::customSettings() {
    return std::nullopt;
}

std::optional<QString> LogindPmsetReadings::chargeLimitSettings() {
    return std::nullopt;
}

void LogindPmsetReadings::assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) {
    if (!bus_.isConnected()) {
        scheduler.post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("ListInhibitors"));
    // The watcher has no parent and its handler does not capture `this`, so the readings object
    // may go while the call is under way. The scheduler is captured by pointer and must still be
    // there when the reply comes.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kLogindCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, scheduler = &scheduler, done = std::move(done)] {
                         // Deferred, since the watcher is still emitting its signal and its reply
                         // is read below.
                         watcher->deleteLater();
                         std::optional<QString> listing;
                         if (const auto inhibitors = inhibitorsIn(watcher->reply()))
                             listing = assertionListingText(
                                 *inhibitors,
                                 QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    scheduler->wallNow().time_since_epoch())
                                                                    .count(),
                                                                Qt::UTC));
                         // An error reply, a timeout included, leaves `listing` empty, so `done`
                         // hears of it as nullopt.
                         scheduler->post([done, listing = std::move(listing)] { done(listing); });
                     });
}

} // namespace platform::logind
