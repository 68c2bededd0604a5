/*
 * Gathers what the health trends page shows and runs its history export. The lists are built anew
 * at each read from two sources, the bound inputs and the last hardware reading, with the figures
 * and wording left to the healthPage, hardwareStats and PredictionEngine functions. appeared()
 * only sends out requests; the answers come back later through setInputs() and setHardwareInfo().
 * The export runs in a queued call, guarded by a flag so that one request is open at a time, and
 * leaves its outcome in the error text.
 */
#include "Brenmoralix/pages/insight/HealthPageModel.h"

#include "Brenmoralix/pages/insight/HealthRules.h"
#include "Brenmoralix/pages/insight/HistoryExport.h"

#include "core/services/PredictionEngine.h"

#include <QMetaObject>
#include <QVariantMap>

HealthPageModel::HealthPageModel(ChooseSavePath chooseSavePath, QObject* parent)
    : PageViewModel(parent), chooseSavePath_(std::move(chooseSavePath)) {}

void HealthPageModel::setHardwareInfo(const std::optional<HardwareBatteryInfo>& info) {
    checkQueue();
    // An equal reading is not announced, which spares the page a full re-read each time it
    // appears. An empty reading does replace an earlier one, and the hardware card then has no
    // cells.
    if (info == hardwareInfo_)
        return;
    hardwareInfo_ = info;
    emit changed();
}

QVariantList HealthPageModel::retentionBars() const {
    QVariantList list;
    for (const auto& bar : healthPage::retentionBars(inputs().history))
        list.append(QVariantMap{{QStringLiteral("height"), bar.height},
                                {QStringLiteral("healthy"), bar.healthy},
                                {QStringLiteral("date"), bar.date}});
    return list;
}

QVariantList HealthPageModel::cards() const {
    // The engine takes its own history type, so the samples are copied for the call. The rate may
    // be empty, and the three rate functions below each have an answer for that.
    const auto rate = PredictionEngine::degradationRatePerMonth(
        PredictionEngine::History(inputs().history.begin(), inputs().history.end()));
    // The value and the detail of the forecast card get the same forecast and history, so that the
    // two lines speak of the same figure.
    const healthPage::ForecastInputs forecast{inputs().eightyPercentDate, inputs().forecastConfidence};
    const auto card = [](const QString& title, const QString& value, const QString& detail, const QString& color,
                         const QString& icon) {
        return QVariantMap{{QStringLiteral("title"), title},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("detail"), detail},
                           {QStringLiteral("color"), color},
                           {QStringLiteral("icon"), icon}};
    };
    return {card(QStringLiteral("Current Health"), healthPage::currentHealth(hardwareInfo_, inputs().history),
                 QStringLiteral("Capacity retained"), QStringLiteral("green"), QStringLiteral("heart.fill")),
            card(QStringLiteral("Degradation Rate"), healthPage::rateText(rate), healthPage::rateVerdict(rate),
                 healthPage::rateColor(rate), QStringLiteral("arrow.down.heart")),
            card(QStringLiteral("Forecast"), healthPage::forecastValue(forecast, inputs().history),
                 healthPage::forecastDetail(forecast, inputs().history), QStringLiteral("blue"),
                 QStringLiteral("sparkles"))};
}

QVariantList HealthPageModel::hardwareCells() const {
    QVariantList list;
    if (!hardwareInfo_)
        return list;
    for (const auto& cell : hardwareStats::cells(*hardwareInfo_))
        list.append(QVariantMap{{QStringLiteral("title"), cell.title},
                                {QStringLiteral("value"), cell.value},
                                {QStringLiteral("unit"), cell.unit},
                                {QStringLiteral("color"), cell.color}});
    return list;
}

QVariantList HealthPageModel::insights() const {
    QVariantList list;
    const auto found =
        PredictionEngine::generateInsights(PredictionEngine::History(inputs().history.begin(), inputs().history.end()));
    // Only whether an insight is optimal reaches the page; the other severities look alike to it.
    for (const auto& insight : found)
        list.append(
            QVariantMap{{QStringLiteral("title"), insight.title},
                        {QStringLiteral("message"), insight.message},
                        {QStringLiteral("optimal"), insight.severity == PredictionEngine::InsightSeverity::optimal}});
    return list;
}

void HealthPageModel::appeared() {
    checkQueue();
    // The battery's facts are read again; until the read answers, a page shown before keeps the ones
    // it had, which change over weeks, and nothing is announced that does not differ: a change of the
    // page has every binding of it read again.
    if (!exportError_.isEmpty()) {
        // An export error from an earlier visit does not greet the user again.
        exportError_.clear();
        emit changed();
    }
    emit historyFetchRequested();
    emit hardwareReadRequested();
}

void HealthPageModel::exportCSV() {
    checkQueue();
    // Without samples, without a path chooser (the constructor's default is an empty one) or with
    // a request still open, the call does nothing.
    if (!canExport() || !chooseSavePath_ || exportAsked_)
        return;
    // Raised before the call is queued, so a second click in the same turn is already turned away.
    exportAsked_ = true;
    // Passing this object as the context drops the queued call if the model is deleted before its
    // turn comes.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const auto path =
                chooseSavePath_(tr("Export Battery History"), QStringLiteral("Brenmoralix_Battery_History.csv"));
            // Lowered before the check for a cancel; otherwise one cancelled dialog would block
            // every later export.
            exportAsked_ = false;
            // A cancel returns without touching the error text, so a message already on the page
            // stays.
            if (!path || path->isEmpty())
                return;
            // The history as it stands when the user confirms.
            const auto failure = historyExport::writeWhole(*path, historyExport::historyCsv(inputs().history));
            // A successful write also clears the message of an earlier failed one.
            exportError_ = failure ? tr("The history could not be exported. %1").arg(*failure) : QString();
            emit changed();
        },
        Qt::QueuedConnection);
}

void HealthPageModel::dismissExportError() {
    checkQueue();
    exportError_.clear();
    emit changed();
}
