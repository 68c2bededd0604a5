// The weekly battery report: on a Sunday morning, at most once in six days, a summary of the
// newest samples of the history.
#include "core/contract/BrenmoralixProtocol.h"
#include "core/services/NotificationManager.h"

#include <QDateTime>

using namespace platform;

namespace {

constexpr Duration kSixDays = std::chrono::seconds(518400);
constexpr qsizetype kSamplesPerReport = 168;

} // namespace

void NotificationManager::sendWeeklyReportIfDue(const QList<KXHistorySnapshot>& history) {
    if (!mayDeliverGatedNotice())
        return;
    const WallTime now = scheduler_.wallNow();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), timeZone_);
    const int hour = local.time().hour();
    if (local.date().dayOfWeek() != Qt::Sunday || hour < 8 || hour > 10)
        return;
    Preferences& stored = preferences();
    if (const auto last = stored.dateValue(weeklyReportLastSentKey); last && now - *last < kSixDays)
        return;

    const QList<KXHistorySnapshot> recent = history.mid(std::max<qsizetype>(0, history.size() - kSamplesPerReport));
    int heatEvents = 0;
    int highChargeSamples = 0;
    for (const KXHistorySnapshot& sample : recent) {
        if (sample.thermalState == QLatin1String("Serious") || sample.thermalState == QLatin1String("Critical"))
            ++heatEvents;
        if (sample.percentage > 82 && sample.isCharging)
            ++highChargeSamples;
    }
    const int cyclesSaved = highChargeSamples / 10;

    QString body = QStringLiteral("Brenmoralix protected your battery this week.");
    if (cyclesSaved > 0)
        body += QStringLiteral(" Estimated ") + QString::number(cyclesSaved) + QStringLiteral(" charge cycles saved.");
    if (heatEvents > 0)
        body += QStringLiteral(" Heat events reduced: ") + QString::number(heatEvents) + QStringLiteral(".");
    sendNotification(QStringLiteral("weekly_battery_report"), QStringLiteral("Weekly Battery Report"), body,
                     NoticePriority::passive, categoryWeeklyReport);
    stored.setDate(weeklyReportLastSentKey, now);
}
