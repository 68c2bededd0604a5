// The weekly battery report: on a Sunday morning, at most once in six days, a summary of the
// newest samples of the history.
#include "core/services/NoticeDelivery.h"

using namespace platform;

namespace {

// Six days rather than seven leaves slack inside the Sunday window: a report sent at 9:50 and the
// next one at 8:05 are only 6 days, 22 hours and 15 minutes apart.
constexpr Duration kSixDays = std::chrono::seconds(518400);
constexpr qsizetype kSamplesPerReport = 168;

QString reportBody(const QList<KXHistorySnapshot>& history) {
    // Takes the tail, so the history must be ordered oldest first. With 200 samples the copy
    // starts at index 32; with 100 the difference is -68, clamped to 0, and the whole history is
    // used.
    const QList<KXHistorySnapshot> recent = history.mid(std::max<qsizetype>(0, history.size() - kSamplesPerReport));
    int heatEvents = 0;
    int highChargeSamples = 0;
    for (const KXHistorySnapshot& sample : recent) {
        // These literals must match the names from ThermalMonitorService::rawValue exactly; a
        // renamed state would silently stop being counted.
        if (sample.thermalState == QLatin1String("Serious") || sample.thermalState == QLatin1String("Critical"))
            ++heatEvents;
        if (sample.percentage > 82 && sample.isCharging)
            ++highChargeSamples;
    }
    // Integer division: 25 samples give 2, and 9 give 0, which drops the sentence from the body.
    const int cyclesSaved = highChargeSamples / 10;

    QString body = QStringLiteral("Brenmoralix protected your battery this week.");
    if (cyclesSaved > 0)
        body += QStringLiteral(" Estimated ") + QString::number(cyclesSaved) + QStringLiteral(" charge cycles saved.");
    if (heatEvents > 0)
        body += QStringLiteral(" Heat events reduced: ") + QString::number(heatEvents) + QStringLiteral(".");
    return body;
}

} // namespace

NoticeDelivery compose(const notice::WeeklyReport& report) {
    return {.id = QStringLiteral("weekly_battery_report"),
            .title = QStringLiteral("Weekly Battery Report"),
            .priority = NoticePriority::passive,
            .category = NotificationManager::categoryWeeklyReport,
            .gates = {.needsViewer = true,
                      .window = NoticeWindow{Qt::Sunday, 8, 10},
                      .storedOnce = NoticeStoredOnce{NotificationManager::weeklyReportLastSentKey, kSixDays}},
            .composeBody = [history = report.history] {
                // The history is fetched when the body is composed, not when the notice is
                // described. Without a history function the list is empty and only the opening
                // sentence remains.
                return reportBody(history ? history() : QList<KXHistorySnapshot>());
            }};
}
