#include "platform/pmset/MachinePmsetReadings.h"

#include <QJsonArray>

namespace platform::pmset {

MachinePmsetReadings::MachinePmsetReadings(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

// What `pmset -g <what>` prints; as with the tool, a failed status still counts when it printed
// something, and nothing printed counts as no reading.
std::optional<QString> MachinePmsetReadings::read(const QString& what) {
    const machine::MachineReply reply =
        channel_->call(QStringLiteral("tool.run"), QJsonObject{{"tool", QStringLiteral("pmset")},
                                                               {"args", QJsonArray{QStringLiteral("-g"), what}}});
    if (!reply.ok)
        return std::nullopt;
    QString text = reply.result.value(QStringLiteral("stdout")).toString();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> MachinePmsetReadings::customSettings() {
    return read(QStringLiteral("custom"));
}

std::optional<QString> MachinePmsetReadings::chargeLimitSettings() {
    return read(QStringLiteral("battlimit"));
}

void MachinePmsetReadings::assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) {
    // One short request: taken here, and handed over behind the caller's work.
    scheduler.post([done = std::move(done), listing = read(QStringLiteral("assertions"))] { done(listing); });
}

} // namespace platform::pmset
