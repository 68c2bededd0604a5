/*
 * Turns battery readings and stored history into a score of how much the gauge needs a
 * calibration, and hands score and reasons to the calibration cycle. Tracking runs on each record
 * update and leaves its findings in the preferences as a high-charge date and a jump flag; the
 * evaluation reads them later, so both survive a restart. The evaluation also feeds a capacity
 * log, whose spread over seven days is itself one of the signs. Saving the baseline after a run
 * resets what the cycle, health and jump signs are measured against.
 */
#include "BrenmoralixDaemon/control/CalibrationNeed.h"

#include "BrenmoralixDaemon/control/ChargePolicy.h"
#include "BrenmoralixDaemon/control/MainQueue.h"
#include "core/contract/DateForms.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;

constexpr auto kSocWindow = 120s;
// A drop counts as sudden when it happened within this time.
constexpr auto kSuddenDropWindow = 60s;
constexpr double kSuddenDropPoints = 15;
constexpr double kHighCharge = 95;
constexpr std::chrono::seconds kCapacityWindow = 7 * 24h;

// Whole days from `then` to `now`, truncated.
std::int64_t wholeDays(platform::WallTime then, platform::WallTime now) {
    return std::chrono::duration_cast<std::chrono::days>(now - then).count();
}

} // namespace

CalibrationNeed::CalibrationNeed(Links links) : links_(links) {}

void CalibrationNeed::trackSoCHistory() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const KXBatteryState& record = links_.charge.record();
    const platform::MonotonicTime now = links_.scheduler.monotonicNow();
    // Added before the trim: the new sample has age zero, so the history is not empty afterwards
    // and the searches below find at least this one.
    socHistory_.push_back({now, record.percentage});
    while (!socHistory_.empty() && now - socHistory_.front().at >= kSocWindow)
        socHistory_.pop_front();

    if (record.isCharging && record.percentage >= kHighCharge)
        links_.preferences.setDate(kLastHighChargeDateKey, links_.scheduler.wallNow());

    // Samples taken while charging stay in the history, so the first readings after charging stops
    // can still be measured from them.
    if (record.isCharging || socHistory_.size() < 2)
        return;
    // Measured from the highest charge of the last minute: readings come every 10 s, so the
    // two-minute history always reaches back further than a sudden drop may take.
    const auto recent = std::find_if(socHistory_.begin(), socHistory_.end(),
                                     [&](const ChargeSample& sample) { return now - sample.at < kSuddenDropWindow; });
    // The only sample inside the window is the one just added: there is nothing earlier to compare
    // it with.
    if (recent == std::prev(socHistory_.end()))
        return;
    // Readings of 80, 78 and 62 within a minute give a drop of 18, measured from 80. Among equal
    // highs the earliest is taken, which gives the longest elapsed time in the log line.
    const auto from = std::max_element(recent, std::prev(socHistory_.end()),
                                       [](const ChargeSample& a, const ChargeSample& b) { return a.soc < b.soc; });
    const double drop = from->soc - record.percentage;
    if (drop <= kSuddenDropPoints)
        return;
    // Stays set until a baseline is saved, so each evaluation until then counts the drop again.
    links_.preferences.setBool(kSocJumpDetectedKey, true);
    links_.log.logEvent(QStringLiteral("[CALIB-NEED] SoC jump: %1% in %2s")
                            .arg(drop, 0, 'f', 1)
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(now - from->at).count()));
    // One drop is told once: the readings before it are not measured from again.
    socHistory_.erase(socHistory_.begin(), std::prev(socHistory_.end()));
}

void CalibrationNeed::evaluateCalibrationNeed() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    if (links_.calibration.status().phase != CalibrationPhase::idle)
        return; // the previous result stands while a run goes on
    const platform::WallTime now = links_.scheduler.wallNow();
    const platform::Preferences& stored = links_.preferences;
    double score = 0;
    QStringList reasons;
    auto add = [&](double points, const QString& reason) {
        score += points;
        reasons << reason;
    };

    // A missing date and an old one exclude each other, so this sign adds 2 at most. Days are
    // truncated: 30 days and 23 hours count as 30 and add nothing.
    if (const auto last = stored.dateValue(kLastCalibrationDateKey); !last)
        add(2, QStringLiteral("No calibration on record"));
    else if (const std::int64_t days = wholeDays(*last, now); days >= 31)
        add(2, QStringLiteral("%1 days since last calibration").arg(days));

    if (links_.battery.reportsCheckBattery())
        add(5, QStringLiteral("macOS reports: Check Battery"));

    if (stored.boolValue(kSocJumpDetectedKey).value_or(false))
        add(4, QStringLiteral("Sudden SoC drop detected"));

    // Read once for the whole evaluation. Without a reading the cycle, health and controller signs
    // drop out and no capacity is logged, while the other signs still count.
    const std::optional<BatteryHardwareReading> reading = links_.battery.readBatteryHardware();
    if (reading) {
        // Zero stands for no baseline and skips the sign. From a baseline of 300, a count of 401
        // adds points and 400 does not.
        const std::int64_t cyclesAtLast = stored.integerValue(kCycleCountAtLastKey).value_or(0);
        if (cyclesAtLast > 0 && reading->cycleCount - cyclesAtLast > 100)
            add(2, QStringLiteral("%1 cycles since last calibration").arg(reading->cycleCount - cyclesAtLast));
        const double healthAtLast = stored.doubleValue(kHealthAtLastKey).value_or(0);
        if (healthAtLast > 0 && reading->health > 0 && healthAtLast - reading->health > 5)
            add(3, QStringLiteral("Health dropped %1% since last calibration")
                       .arg(healthAtLast - reading->health, 0, 'f', 1));
    }

    // Unlike the calibration date, a missing high-charge date adds nothing.
    if (const auto high = stored.dateValue(kLastHighChargeDateKey)) {
        if (const std::int64_t days = wholeDays(*high, now); days >= 15)
            add(2, QStringLiteral("No charge above 95% in %1 days").arg(days));
    }

    if (const std::optional<double> drift = computeFCCDrift(); drift && *drift > 5.0)
        add(3, QStringLiteral("Max capacity fluctuated %1% in 7 days (BMS tracking drift)").arg(*drift, 0, 'f', 1));

    // Either of the two lowest bits is enough: a status of 5 counts, a status of 4 does not.
    if (reading && reading->calibrationStatus && (*reading->calibrationStatus & 0b11) != 0)
        add(5,
            QStringLiteral("Hardware controller recommends calibration (status=%1)").arg(*reading->calibrationStatus));

    // Appended after the drift was computed, so this reading first weighs in at the next
    // evaluation.
    appendFCCReading(reading);

    // Passed on even when zero, so that an earlier score does not outlive its reasons.
    links_.calibration.setNeed(score, reasons);
    if (score >= 4)
        links_.log.logEvent(
            QStringLiteral("[CALIB-NEED] Score %1: %2").arg(score).arg(reasons.join(QStringLiteral("; "))));
}

void CalibrationNeed::saveCalibrationNeedBaseline() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const std::optional<BatteryHardwareReading> reading = links_.battery.readBatteryHardware();
    if (!reading)
        return;
    links_.preferences.setInteger(kCycleCountAtLastKey, reading->cycleCount);
    links_.preferences.setDouble(kHealthAtLastKey, reading->health);
    links_.preferences.remove(kSocJumpDetectedKey);
    links_.calibration.setNeed(0, {});
    links_.log.logEvent(QStringLiteral("[CALIB-NEED] Baseline saved: cycles=%1, health=%2%")
                            .arg(reading->cycleCount)
                            .arg(reading->health, 0, 'f', 1));
}

std::optional<std::vector<CalibrationNeed::CapacityPair>> CalibrationNeed::decodeCapacityLog(const QString& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    std::vector<CapacityPair> pairs;
    // One reading that cannot be read costs that reading, not the log.
    for (const QJsonValue& element : document.array()) {
        // An element that is no array becomes an empty one here, and the size check then skips it.
        const QJsonArray pair = element.toArray();
        if (pair.size() >= 2 && pair[0].isDouble() && pair[1].isDouble())
            pairs.emplace_back(pair[0].toDouble(), pair[1].toDouble());
    }
    return pairs;
}

std::optional<std::vector<CalibrationNeed::CapacityPair>> CalibrationNeed::recentCapacities() const {
    // No log yet is an empty list, not a failure; none is kept for a stored value that cannot be
    // read.
    if (!links_.preferences.value(kFccLogKey))
        return std::vector<CapacityPair>{};
    const std::optional<QString> text = links_.preferences.stringValue(kFccLogKey);
    std::optional<std::vector<CapacityPair>> pairs = text ? decodeCapacityLog(*text) : std::nullopt;
    if (!pairs)
        return std::nullopt;
    const double cutoff = contract::dates::secondsSince1970(links_.scheduler.wallNow() - kCapacityWindow);
    std::erase_if(*pairs, [cutoff](const CapacityPair& pair) { return pair.first < cutoff; });
    return pairs;
}

std::optional<double> CalibrationNeed::computeFCCDrift() const {
    const std::optional<std::vector<CapacityPair>> pairs = recentCapacities();
    if (!pairs || pairs->size() < 3)
        return std::nullopt;
    const auto [low, high] = std::minmax_element(pairs->begin(), pairs->end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (high->second <= 0)
        return std::nullopt;
    // A high of 5000 and a low of 4700 give 6 %, whichever came first.
    return (high->second - low->second) / high->second * 100.0;
}

void CalibrationNeed::appendFCCReading() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    appendFCCReading(links_.battery.readBatteryHardware());
}

void CalibrationNeed::appendFCCReading(const std::optional<BatteryHardwareReading>& reading) {
    if (!reading || reading->rawMaxCapacity < 1)
        return;
    std::optional<std::vector<CapacityPair>> pairs = recentCapacities();
    // None means that the key holds a value, so dereferencing it below is valid.
    if (!pairs) {
        // Kept where a person can look at it; the log starts again.
        links_.preferences.setValue(kFccLogUnreadableKey, *links_.preferences.value(kFccLogKey));
        links_.log.logEvent(
            QStringLiteral("[CALIB-NEED] Capacity log unreadable; kept aside under %1, starting a new one.")
                .arg(kFccLogUnreadableKey));
        pairs.emplace();
    }
    pairs->emplace_back(contract::dates::secondsSince1970(links_.scheduler.wallNow()), double(reading->rawMaxCapacity));
    // The end minus the limit is a valid position only because the log is longer than that; the
    // oldest readings go first.
    if (pairs->size() > std::size_t(kCapacityLogLimit))
        pairs->erase(pairs->begin(), pairs->end() - kCapacityLogLimit);
    QJsonArray log;
    for (const auto& [seconds, capacity] : *pairs)
        log.append(QJsonArray{seconds, capacity});
    links_.preferences.setString(kFccLogKey, QString::fromUtf8(QJsonDocument(log).toJson(QJsonDocument::Compact)));
}
