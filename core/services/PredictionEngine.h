#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <QList>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <optional>

// Forecasts and advice computed from a battery history (oldest sample first): the monthly loss of
// health, the months until health reaches 80 %, the expected health some months ahead, short
// insights and a summary of the user's charging habits. Pure functions; nothing is kept.
class PredictionEngine {
public:
    enum class InsightSeverity { optimal, warning, critical };

    struct HealthInsight {
        QUuid id; // fresh on every call
        QString title;
        QString message;
        InsightSeverity severity = InsightSeverity::optimal;
    };

    struct ChargingPattern {
        // Share of charging samples taken overnight (23:00 to 05:59) at 90 % or more.
        double overnightChargingFrequency = 0;
        // The local hour at which charging most often starts (the earliest of equally common ones).
        std::optional<int> typicalPlugInHour;
        bool suggestNightSchedule = false;
    };

    using History = QList<KXHistorySnapshot>;

    // Health points per 30 days, negative and not below -5; nothing when no loss can be measured
    // (fewer than 5 samples, less than 7 days covered, fewer than 5 samples with a health, or no fall).
    static std::optional<double> degradationRatePerMonth(const History& history);
    // Whole months until health reaches 80 %: 24 with 10 samples or fewer, 36 with no measurable
    // loss, 0 at or below 80, otherwise 1 to 60.
    static int predictReplacementMonths(const History& history);
    // The newest health plus `months` times the rate, within 0...100; nothing without a rate.
    static std::optional<double> predictedHealth(int months, const History& history);
    // Advice in a fixed order, at most one of each kind. Local hours are read in `timeZone`.
    static QList<HealthInsight> generateInsights(const History& history,
                                                 const QTimeZone& timeZone = QTimeZone::systemTimeZone());
    // Nothing with fewer than 14 samples.
    static std::optional<ChargingPattern>
    analyzeChargingPatterns(const History& history, const QTimeZone& timeZone = QTimeZone::systemTimeZone());

    PredictionEngine() = delete;
};
