#pragma once

#include "platform/logind/LogindLayers.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QList>

namespace platform::logind {

// One of logind's inhibitors, as ListInhibitors gives it.
struct Inhibitor {
    QString what; // colon-separated: "sleep", "idle", "shutdown", "handle-lid-switch", ...
    QString who;
    QString why;
    QString mode; // "block", "delay"
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
};

// The inhibitors as the text of the power-assertion listing, so that what reads that listing reads
// these unchanged: a blocking "idle" lock keeps the machine from idle sleep
// (PreventUserIdleSystemSleep), a blocking "sleep" lock from any sleep (PreventSystemSleep). A
// delay lock, the service's own among them, keeps nothing awake, and the "handle-*" and
// "shutdown" locks are about keys and power-off: none of them is listed.
QString assertionListingText(const QList<Inhibitor>& inhibitors, const QDateTime& now);

// The power-management readings of a machine with logind: the power-assertion listing from
// ListInhibitors; macOS's custom settings and charge limit are none.
class LogindPmsetReadings final : public pmset::PmsetReadings {
public:
    explicit LogindPmsetReadings(QDBusConnection bus);
    std::optional<QString> customSettings() override;
    std::optional<QString> chargeLimitSettings() override;
    // Asked without waiting; none when logind does not answer.
    void assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) override;

private:
    QDBusConnection bus_;
};

} // namespace platform::logind
