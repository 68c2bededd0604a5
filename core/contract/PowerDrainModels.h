#pragma once

#include "core/contract/DateForms.h"
#include "core/contract/JsonCoding.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>
#include <vector>

// How hard the battery is being drained, from normal to critical.
enum class DrainSeverity { normal, elevated, high, critical };
inline constexpr std::array<DrainSeverity, 4> kAllDrainSeverities{DrainSeverity::normal, DrainSeverity::elevated,
                                                                  DrainSeverity::high, DrainSeverity::critical};
QString rawValue(DrainSeverity severity);
std::optional<DrainSeverity> drainSeverityFromRawValue(QStringView name);

// One power assertion held by a process, as the system lists them.
struct PowerAssertion {
    QString type{}; // "PreventUserIdleSystemSleep", "NoDisplaySleepAssertion", ...
    QString processName{};
    qint64 pid = 0;

    // Two assertions of one kind from one process share an id.
    QString id() const { return type + u'-' + processName; }

    void writeJson(contract::json::ObjectWriter& out) const;
    static PowerAssertion readJson(contract::json::ObjectReader& in);
};

// One item of advice about the drain.
class DrainRecommendation {
public:
    // A new item, with a fresh random id.
    DrainRecommendation(QString title, QString message, DrainSeverity severity);
    // An item as stored, keeping its id.
    static DrainRecommendation withId(QString id, QString title, QString message, DrainSeverity severity);
    DrainRecommendation() = default;

    const QString& id() const { return id_; }
    const QString& title() const { return title_; }
    const QString& message() const { return message_; }
    DrainSeverity severity() const { return severity_; }

    void writeJson(contract::json::ObjectWriter& out) const;
    static DrainRecommendation readJson(contract::json::ObjectReader& in);

private:
    QString id_; // upper-case UUID text
    QString title_;
    QString message_;
    DrainSeverity severity_ = DrainSeverity::normal;
};

// The service's picture of the drain while on battery, carried to the application as JSON text
// inside the state record.
struct PowerDrainReport {
    double drainRateWatts = 0;
    double drainRatePercentPerHour = 0;
    double expectedDrainRateWatts = 0;
    qint64 displayOnMinutes = 0;
    qint64 sleepPreventionCount = 0;
    std::vector<PowerAssertion> assertions{};
    DrainSeverity severity = DrainSeverity::normal;
    std::vector<DrainRecommendation> recommendations{};
    contract::dates::Date timestamp{};

    // No drain: 0 W against the 8 W baseline, stamped when first asked for in the process.
    static const PowerDrainReport& empty();

    // Compact JSON with the timestamp as ISO 8601 in whole seconds; the empty text when a number
    // is not finite.
    QString jsonString() const;
    // Nothing for the empty text or any text that breaks the form.
    static std::optional<PowerDrainReport> fromJSON(const QString& text);

    void writeJson(contract::json::ObjectWriter& out) const;
    static PowerDrainReport readJson(contract::json::ObjectReader& in);
};

// The rules that judge a drain. Pure functions.
class PowerDrainEngine {
public:
    static DrainSeverity computeSeverity(double drainRateWatts, double expectedDrainRateWatts, qint64 displayOnMinutes,
                                         qint64 sleepPreventionCount);
    // Advice for the report, in the order power draw, display, sleep, video, charge fall; each
    // item with a fresh id.
    static std::vector<DrainRecommendation> generateDrainInsights(const PowerDrainReport& report);

private:
    static std::optional<QString> topSleepPreventingProcess(const std::vector<PowerAssertion>& assertions);
    static std::optional<QString> videoPlaybackProcess(const std::vector<PowerAssertion>& assertions);
    static bool isSystemDaemon(const QString& processName);
};
