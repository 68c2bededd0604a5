/*
 * Turns readings kept over weeks into judgements on the battery: a projected date for 80 % health,
 * a weekly cycle rate, a heat score that decays and an evening slot for calibration. The
 * forecaster and the scorer work purely on the data and the time handed to them, while the engine
 * supplies the scheduler's clock and the stored preferences. Cycle readings are pruned and saved
 * by recordCycleCount() and come back through loadCycleHistory() for scoring. Several methods read
 * a preference and then write it back without a lock, so calls must not overlap.
 */
#include "BrenmoralixDaemon/telemetry/BatteryIntelligenceEngine.h"

#include "core/contract/DateForms.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

using namespace std::chrono_literals;
using platform::WallTime;

constexpr double kSecondsPerDay = 86400;
constexpr auto kForecastWindow = 90 * 24h;
// Shared by recordCycleCount(), which drops older readings, and the scorer, which ignores them; a
// longer scoring window would find nothing more in the store.
constexpr auto kCycleWindow = 28 * 24h;
constexpr auto kStressDecayPeriod = 30 * 24h;
constexpr double kStressDecayPoints = 10;
constexpr auto kOpportunityThrottle = 3 * 24h;
constexpr double kHealthFloor = 80;

double seconds(WallTime::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

QDateTime localTime(WallTime time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

WallTime fromLocal(const QDateTime& local) {
    return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

} // namespace

// --- the forecaster ------------------------------------------------------------------------------

namespace DegradationForecaster {

// Confidence counts samples, not days: 27 usable snapshots give 27 / 90 = 0.3 and are just enough,
// while 26 give no date. The coverage is returned even when there is no forecast, so a caller can
// still see how much data there was.
ForecastResult run(const std::vector<KXHistorySnapshot>& history, WallTime now) {
    const WallTime cutoff = now - kForecastWindow;
    std::vector<KXHistorySnapshot> usable;
    std::copy_if(history.begin(), history.end(), std::back_inserter(usable),
                 [cutoff](const KXHistorySnapshot& s) { return s.timestamp > cutoff && s.health > 0; });
    const double n = double(usable.size());
    const double coverage = n > 90 ? 1.0 : n / 90.0;
    if (coverage < 0.3 || n < 7)
        return {std::nullopt, coverage, 0};

    // The median keeps a single odd reading from tilting the line, and the result comes back
    // sorted, which makes front() the oldest snapshot and day 0 of the fit.
    const std::vector<KXHistorySnapshot> smoothed = rollingMedian(std::move(usable), 7);
    if (smoothed.size() < 2)
        return {std::nullopt, coverage, 0};
    const WallTime first = smoothed.front().timestamp;
    std::vector<std::pair<double, double>> points;
    points.reserve(smoothed.size());
    for (const KXHistorySnapshot& s : smoothed)
        points.emplace_back(seconds(s.timestamp - first) / kSecondsPerDay, s.health);
    const auto [slope, intercept] = linearRegression(points);
    // A level or rising line never comes down to the floor. Leaving here also keeps a zero slope
    // out of the division below.
    if (slope >= 0)
        return {std::nullopt, coverage, 0};

    const double daysNow = seconds(now - first) / kSecondsPerDay;
    // Day on which the line meets the floor, less the days already gone. With intercept 100 and
    // slope -0.05 the line reaches 80 on day 400; if now is day 90, 310 days remain.
    const double daysTo80 = (kHealthFloor - intercept) / slope - daysNow;
    std::optional<WallTime> date;
    // At zero or below, the fitted line has already reached the floor, so no date is given
    // although the rate of loss still is.
    if (daysTo80 > 0)
        date = now +
               std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(daysTo80 * kSecondsPerDay));
    return {date, coverage, std::abs(slope)};
}

// A windowDays of 7 reaches 3.5 days to each side, both ends included. Near the start and end of
// the history the window holds fewer snapshots, as there are none beyond the edge to fill it.
std::vector<KXHistorySnapshot> rollingMedian(std::vector<KXHistorySnapshot> snapshots, int windowDays) {
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const KXHistorySnapshot& a, const KXHistorySnapshot& b) { return a.timestamp < b.timestamp; });
    const auto half = std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(windowDays * kSecondsPerDay * 0.5));
    std::vector<KXHistorySnapshot> result;
    result.reserve(snapshots.size());
    // The window slides with the sorted list: its two ends only move forward.
    std::size_t low = 0;
    std::size_t high = 0;
    for (const KXHistorySnapshot& s : snapshots) {
        // Needs no bounds check: low stops at the current snapshot at the latest, whose own time
        // is not before its window.
        while (snapshots[low].timestamp < s.timestamp - half)
            ++low;
        while (high < snapshots.size() && snapshots[high].timestamp <= s.timestamp + half)
            ++high;
        std::vector<double> healths;
        healths.reserve(high - low);
        for (std::size_t i = low; i < high; ++i)
            healths.push_back(snapshots[i].health);
        // Only the health is replaced, and in a copy: later windows must still read the raw values
        // from snapshots, not smoothed ones.
        KXHistorySnapshot smoothed = s;
        smoothed.health = median(std::move(healths));
        result.push_back(std::move(smoothed));
    }
    return result;
}

// Takes its own copy because it sorts. An even count averages the two middle values: {90, 70, 80,
// 100} gives (80 + 90) / 2 = 85.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Works from running sums. For (0, 100), (1, 99), (2, 98) they are sx 3, sy 297, sxy 295 and sxx
// 5, so the denominator is 3 * 5 - 9 = 6, the slope (885 - 891) / 6 = -1 and the intercept (297 +
// 3) / 3 = 100.
std::pair<double, double> linearRegression(const std::vector<std::pair<double, double>>& points) {
    const double n = double(points.size());
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
        sxy += x * y;
        sxx += x * x;
    }
    const double denominator = n * sxx - sx * sx;
    // The denominator is zero for a single point or equal x values, and near zero when they barely
    // differ; dividing by it would give a meaningless slope.
    if (std::abs(denominator) > 0.0001) {
        const double slope = (n * sxy - sx * sy) / denominator;
        return {slope, (sy - slope * sx) / n};
    }
    return {0, n > 0 ? sy / n : 0};
}

} // namespace DegradationForecaster

// --- the scorer ----------------------------------------------------------------------------------

namespace CalibrationScorer {

// Expects the history oldest first, since the first and last kept readings stand for the start and
// end counts. Counts of 200 and 206 with the first reading 21 days ago give 6 / 3 = 2 cycles a
// week, even if the last reading is some days old.
double cyclesPerWeek(const std::vector<CycleCountRecord>& history, WallTime now) {
    if (history.size() < 2)
        return 0;
    const WallTime cutoff = now - kCycleWindow;
    std::vector<CycleCountRecord> kept;
    std::copy_if(history.begin(), history.end(), std::back_inserter(kept),
                 [cutoff](const CycleCountRecord& r) { return r.date > cutoff; });
    if (kept.size() < 2)
        return 0;
    const double weeks = seconds(now - kept.front().date) / (7 * kSecondsPerDay);
    return weeks > 0 ? double(kept.back().count - kept.front().count) / weeks : 0;
}

std::pair<double, QStringList> extraScore(double cyclesPerWeek, double thermalStress) {
    double score = 0;
    QStringList reasons;
    if (cyclesPerWeek > 1.5) {
        score += 2;
        reasons << QStringLiteral("Heavy use: %1 cycles/week").arg(cyclesPerWeek, 0, 'f', 1);
    }
    if (thermalStress > 60) {
        score += 2;
        reasons << QStringLiteral("Thermal stress score: %1").arg(thermalStress, 0, 'f', 0);
    }
    return {score, reasons};
}

} // namespace CalibrationScorer

// --- the engine ----------------------------------------------------------------------------------

BatteryIntelligenceEngine::BatteryIntelligenceEngine(platform::Scheduler& scheduler, platform::Preferences& preferences,
                                                     LogSink log)
    : scheduler_(scheduler), preferences_(preferences), log_(std::move(log)) {}

// An empty array decodes to an empty history, not to none. The difference matters to
// recordCycleCount(), which sets the stored value aside when it gets none.
std::optional<std::vector<CycleCountRecord>> BatteryIntelligenceEngine::decodeCycleHistory(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    std::vector<CycleCountRecord> history;
    // A reading that cannot be read costs that reading, not the history.
    for (const QJsonValue& element : document.array()) {
        // An element that is no object becomes an empty one here, so its missing fields fail the
        // number checks below and it is skipped. A fractional count such as 12.5 is skipped as
        // well.
        const QJsonObject object = element.toObject();
        const QJsonValue date = object.value(QStringLiteral("date"));
        const QJsonValue count = object.value(QStringLiteral("count"));
        if (!date.isDouble() || !count.isDouble() || std::trunc(count.toDouble()) != count.toDouble())
            continue;
        const std::optional<WallTime> when = contract::dates::fromSecondsSince2001(date.toDouble());
        if (!when)
            continue;
        history.push_back({*when, qint64(count.toDouble())});
    }
    return history;
}

// Missing and undecodable data both read as an empty history; setting bad data aside is left to
// recordCycleCount().
std::vector<CycleCountRecord> BatteryIntelligenceEngine::loadCycleHistory() const {
    const std::optional<QByteArray> bytes = preferences_.bytesValue(kCycleHistoryKey);
    if (!bytes)
        return {};
    return decodeCycleHistory(*bytes).value_or(std::vector<CycleCountRecord>{});
}

// The field names and the 2001 epoch must stay in step with decodeCycleHistory(), or saved
// readings would be dropped or misdated on the next load.
void BatteryIntelligenceEngine::saveCycleHistory(const std::vector<CycleCountRecord>& history) {
    QJsonArray array;
    for (const CycleCountRecord& record : history)
        array.append(QJsonObject{{"date", contract::dates::secondsSince2001(record.date)}, {"count", record.count}});
    preferences_.setBytes(kCycleHistoryKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void BatteryIntelligenceEngine::recordCycleCount(qint64 count) {
    const WallTime now = scheduler_.wallNow();
    std::vector<CycleCountRecord> history;
    // Fetched as a value of whatever type is stored, so that one which is not bytes at all also
    // counts as unreadable and is kept, before the save below replaces it.
    if (const std::optional<platform::PreferenceValue> stored = preferences_.value(kCycleHistoryKey)) {
        const auto* bytes = std::get_if<QByteArray>(&*stored);
        if (auto decoded = bytes ? decodeCycleHistory(*bytes) : std::nullopt) {
            history = std::move(*decoded);
        } else {
            // Kept where a person can look at it; the history starts again.
            preferences_.setValue(kCycleHistoryUnreadableKey, *stored);
            if (log_)
                log_(QStringLiteral("[INTELLIGENCE] Cycle history unreadable; kept aside under %1, starting a new one.")
                         .arg(kCycleHistoryUnreadableKey));
        }
    }
    // Appending at the end keeps the history oldest first as long as the clock does not step back,
    // which the scorer's use of front and back depends on.
    history.push_back({now, count});
    const WallTime cutoff = now - kCycleWindow;
    std::erase_if(history, [cutoff](const CycleCountRecord& r) { return !(r.date > cutoff); });
    saveCycleHistory(history);
}

BatteryInsight::Forecast BatteryIntelligenceEngine::forecastHealth(const std::vector<KXHistorySnapshot>& history) {
    const ForecastResult result = DegradationForecaster::run(history, scheduler_.wallNow());
    return {result.projectedDate, result.confidence};
}

double BatteryIntelligenceEngine::cyclesPerWeek() {
    return CalibrationScorer::cyclesPerWeek(loadCycleHistory(), scheduler_.wallNow());
}

// Reading the score can also change the store. With 45 points and a last decay 65 days ago, two
// whole periods have passed: the score becomes 45 - 20 = 25 and counting restarts from now.
double BatteryIntelligenceEngine::decayedThermalStress() {
    const WallTime now = scheduler_.wallNow();
    double score = preferences_.doubleValue(kThermalStressKey).value_or(0);
    const std::optional<WallTime> lastDecay = preferences_.dateValue(kThermalStressLastDecayKey);
    if (!lastDecay) {
        // Without a start the score would never decay: the current period starts now.
        preferences_.setDate(kThermalStressLastDecayKey, now);
        return score;
    }
    const auto periods = std::int64_t(std::floor(seconds(now - *lastDecay) / seconds(kStressDecayPeriod)));
    // Before a full period is over the stored date stays untouched, otherwise frequent calls would
    // keep pushing the decay back.
    if (periods >= 1) {
        score = std::max(0.0, score - kStressDecayPoints * double(periods));
        preferences_.setDouble(kThermalStressKey, score);
        preferences_.setDate(kThermalStressLastDecayKey, now);
    }
    return score;
}

// Decay is settled first, so the new points are not reduced for time that passed before they were
// added.
void BatteryIntelligenceEngine::addThermalStress(double points) {
    preferences_.setDouble(kThermalStressKey, decayedThermalStress() + points);
}

void BatteryIntelligenceEngine::noteOpportunityNoticeSent() {
    preferences_.setDate(kLastOpportunityNoticeKey, scheduler_.wallNow());
}

// With no notice on record the way is clear; at exactly three days it is still blocked.
bool BatteryIntelligenceEngine::opportunityThrottleClear() {
    const std::optional<WallTime> last = preferences_.dateValue(kLastOpportunityNoticeKey);
    return !last || scheduler_.wallNow() - *last > kOpportunityThrottle;
}

std::optional<WallTime> BatteryIntelligenceEngine::opportunityWindow(const KXBatteryState& state, bool recommended) {
    if (!recommended)
        return std::nullopt;
    const WallTime now = scheduler_.wallNow();
    const QDateTime local = localTime(now);
    const int hour = local.time().hour();
    if (state.percentage > 40 && (hour == 21 || hour == 22)) {
        if (state.powerSource == u"Battery" || state.batteryWatts < 1.0)
            return now;
    }
    // Reached outside the two evening hours, and also within them when the charge or power
    // condition fails.
    const QDateTime tonight(local.date(), QTime(21, 0));
    if (!tonight.isValid())
        return std::nullopt;
    WallTime window = fromLocal(tonight);
    // At 08:00 this leaves today's 21:00 standing; at 21:30 with 35 % charge that time has passed,
    // so the window moves on by 24 hours.
    if (window <= now)
        window += 24h;
    return window;
}
