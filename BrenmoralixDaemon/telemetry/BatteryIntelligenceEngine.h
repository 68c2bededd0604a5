#pragma once

#include "BrenmoralixDaemon/telemetry/TelemetryServices.h"
#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The service's long-term judgements about the battery: when its health will reach 80 % and how
// far to trust that date, how many cycles it goes through a week, how much heat it has suffered,
// and when a calibration would best run. Its memory lives in the service's preferences, so it
// survives restarts. Main queue.

// One reading of the battery's cycle counter.
struct CycleCountRecord {
    platform::WallTime date{};
    qint64 count = 0;
    bool operator==(const CycleCountRecord&) const = default;
};

// The forecaster's answer.
struct ForecastResult {
    // When the fitted health line reaches 80 %; none when no such future date exists.
    std::optional<platform::WallTime> projectedDate;
    // How well usable samples cover the last 90 days, 0 to 1.
    double confidence = 0;
    // Health points lost per day; 0 when health is not falling.
    double dailyRate = 0;
};

namespace DegradationForecaster {

// Health over the last 90 days, smoothed by a 7-day rolling median and fitted with a line.
ForecastResult run(const std::vector<KXHistorySnapshot>& history, platform::WallTime now);
// One snapshot per input, oldest first, each with the median health of the snapshots within half
// the window either side of it.
std::vector<KXHistorySnapshot> rollingMedian(std::vector<KXHistorySnapshot> snapshots, int windowDays);
double median(std::vector<double> values);
// Ordinary least squares: (slope, intercept); a flat line through the mean when x does not vary.
std::pair<double, double> linearRegression(const std::vector<std::pair<double, double>>& points);

} // namespace DegradationForecaster

namespace CalibrationScorer {

// Cycles a week over the last 28 days of `history`, measured up to now; 0 with fewer than two
// readings in that time.
double cyclesPerWeek(const std::vector<CycleCountRecord>& history, platform::WallTime now);
// Need points for heavy use (above 1.5 cycles a week) and for heat stress (above 60), with their
// reasons.
std::pair<double, QStringList> extraScore(double cyclesPerWeek, double thermalStress);

} // namespace CalibrationScorer

class BatteryIntelligenceEngine final : public BatteryInsight {
public:
    using LogSink = std::function<void(const QString&)>;

    static inline const QString kCycleHistoryKey = QStringLiteral("app.brenmoralix.intelligence.cycleCountHistory");
    // Where stored cycle readings that cannot be read are kept, rather than overwritten.
    static inline const QString kCycleHistoryUnreadableKey =
        QStringLiteral("app.brenmoralix.intelligence.cycleCountHistory.unreadable");
    static inline const QString kThermalStressKey = QStringLiteral("app.brenmoralix.intelligence.thermalStressScore");
    static inline const QString kThermalStressLastDecayKey =
        QStringLiteral("app.brenmoralix.intelligence.thermalStressLastDecay");
    static inline const QString kLastOpportunityNoticeKey =
        QStringLiteral("app.brenmoralix.intelligence.lastOpportunityNotice");

    // `log` receives the service's lines about stored values it could not read.
    BatteryIntelligenceEngine(platform::Scheduler& scheduler, platform::Preferences& preferences, LogSink log);

    // Appends a reading taken now and keeps the last 28 days.
    void recordCycleCount(qint64 count) override;
    Forecast forecastHealth(const std::vector<KXHistorySnapshot>& history) override;
    double cyclesPerWeek() override;
    // The stress score less 10 points for each whole 30 days since its last decay (never below 0).
    // The first call stores the time the decay counts from.
    double decayedThermalStress() override;
    void addThermalStress(double points) override;
    // More than three days since the last calibration-opportunity notice.
    bool opportunityThrottleClear() override;
    void noteOpportunityNoticeSent() override;
    // Now, when the evening's hours have come (21:00 to 22:59) and the Mac runs on battery or
    // draws next to nothing into it above 40 %; otherwise the next 21:00. None when no calibration
    // is recommended.
    std::optional<platform::WallTime> opportunityWindow(const KXBatteryState& state, bool recommended) override;
    std::pair<double, QStringList> extraScore(double cyclesPerWeek, double thermalStress) override {
        return CalibrationScorer::extraScore(cyclesPerWeek, thermalStress);
    }

    // The stored readings, the ones that cannot be read left out; none when the bytes are no list
    // at all.
    static std::optional<std::vector<CycleCountRecord>> decodeCycleHistory(const QByteArray& bytes);

private:
    std::vector<CycleCountRecord> loadCycleHistory() const;
    void saveCycleHistory(const std::vector<CycleCountRecord>& history);

    platform::Scheduler& scheduler_;
    platform::Preferences& preferences_;
    LogSink log_;
};
