/*
 * Runs machine tools by sending tool.run requests over a shared channel and turning the replies
 * into readings or process results. The readings class keeps only the printed text and drops the
 * reason for a failure, while the tool layer passes on status, output and errors. Both wait for
 * the channel's reply before they return.
 */
#include "platform/pmset/MachinePmsetReadings.h"

#include <QJsonArray>

namespace platform::pmset {

MachinePmsetReadings::MachinePmsetReadings(std::shared_ptr<machine::MachineChannel> channel)
    : channel_(std::move(channel)) {}

// What `pmset -g <what>` prints; as with the tool, a failed status still counts when it printed
// something, and nothing printed counts as no reading.
std::optional<QString> MachinePmsetReadings::read(const QString& what) {
    // The reply's status is not looked at here; a refused request and empty output both end as no
    // reading.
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

MachineToolLayer::MachineToolLayer(std::shared_ptr<machine::MachineChannel> channel) : channel_(std::move(channel)) {}

// Shared by pmset and defaults. Callers tell a request the machine refused, which sets only
// startError, from a tool that ran and failed, which shows in its exit status and error output.
ProcessResult MachineToolLayer::run(QJsonObject request) {
    const machine::MachineReply reply = channel_->call(QStringLiteral("tool.run"), std::move(request));
    ProcessResult result;
    if (!reply.ok) {
        result.startError = QStringLiteral("the machine did not take the request: %1").arg(reply.errorMessage);
        return result;
    }
    const QJsonValue status = reply.result.value(QStringLiteral("status"));
    // Without a numeric status, exitStatus keeps its initial value, so a missing status is not
    // turned into a number here.
    if (status.isDouble())
        result.exitStatus = status.toInt();
    result.standardOutput = reply.result.value(QStringLiteral("stdout")).toString().toUtf8();
    result.standardError = reply.result.value(QStringLiteral("stderr")).toString().toUtf8();
    return result;
}

ProcessResult MachineToolLayer::pmset(const QStringList& arguments) {
    return run(QJsonObject{{"tool", QStringLiteral("pmset")}, {"args", QJsonArray::fromStringList(arguments)}});
}

ProcessResult MachineToolLayer::defaults(const QString& user, const QStringList& arguments) {
    // The user travels as a field of its own, beside the arguments and not among them.
    return run(QJsonObject{
        {"tool", QStringLiteral("defaults")}, {"user", user}, {"args", QJsonArray::fromStringList(arguments)}});
}

} // namespace platform::pmset
