#pragma once

#include "BrenmoralixDaemon/adapters/SmartBattery.h"
#include "BrenmoralixDaemon/control/CalibrationCycle.h"
#include "BrenmoralixDaemon/control/ChargeRequests.h"
#include "BrenmoralixDaemon/log/ServiceLog.h"
#include "platform/clock/Scheduler.h"
#include "platform/prefs/Preferences.h"

#include <QString>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

// Whether the battery's fuel gauge needs a calibration: a score of weighted signs from the
// battery's own readings and its history (age of the last calibration, macOS's health condition,
// sudden charge drops, cycles and health lost since the last calibration, no recent full charge,
// capacity fluctuation, the battery controller's own flags). The score goes to the calibration's
// status (recommended above 3, urgent above 7), which the record shows and adaptive mode acts on.
// It also keeps the charge of the last two minutes, the last high charge and a 7-day log of the
// full-charge capacity. Main queue.
class CalibrationNeed {
public:
    struct Links {
        platform::Scheduler& scheduler;
        ServiceLog& log;
        platform::Preferences& preferences;
        const SmartBattery& battery;
        // The record: the charge and whether it charges.
        const ChargeRequests& charge;
        CalibrationCycle& calibration;
    };

    static inline const QString kCycleCountAtLastKey = QStringLiteral("app.brenmoralix.calibration.cycleCountAtLast");
    static inline const QString kHealthAtLastKey = QStringLiteral("app.brenmoralix.calibration.healthAtLast");
    static inline const QString kSocJumpDetectedKey = QStringLiteral("app.brenmoralix.calibration.socJumpDetected");
    static inline const QString kLastHighChargeDateKey =
        QStringLiteral("app.brenmoralix.calibration.lastHighChargeDate");
    static inline const QString kFccLogKey = QStringLiteral("app.brenmoralix.calibration.fccLog");
    // Where a capacity log that cannot be read is kept, rather than overwritten by the next reading.
    static inline const QString kFccLogUnreadableKey = QStringLiteral("app.brenmoralix.calibration.fccLog.unreadable");
    static inline const QString kLastCalibrationDateKey = QStringLiteral("com.brenmoralix.lastCalibrationDate");

    // A capacity reading: seconds since 1970 and the raw maximum capacity in mAh.
    using CapacityPair = std::pair<double, double>;
    static constexpr int kCapacityLogLimit = 200;

    explicit CalibrationNeed(Links links);
    CalibrationNeed(const CalibrationNeed&) = delete;
    CalibrationNeed& operator=(const CalibrationNeed&) = delete;

    // Every rebuilt record: the charge of the last two minutes, the last high charge while charging
    // and a sudden drop of the charge.
    void trackSoCHistory();
    // Scores the need (not while a calibration runs), then logs the capacity.
    void evaluateCalibrationNeed();
    // At the end of a finished calibration: the cycle count and health to measure from, the drop
    // flag cleared and the need reset. Nothing without a hardware reading.
    void saveCalibrationNeedBaseline();
    // How far the full-charge capacity moved within the last 7 days, in percent of its highest
    // value; none with fewer than three readings in that time.
    std::optional<double> computeFCCDrift() const;
    void appendFCCReading();

    // The capacity log's text read back: the readings in order, the ones that cannot be read left
    // out; none when the text is no list at all.
    static std::optional<std::vector<CapacityPair>> decodeCapacityLog(const QString& text);

private:
    struct ChargeSample {
        platform::MonotonicTime at;
        double soc;
    };
    void appendFCCReading(const std::optional<BatteryHardwareReading>& reading);
    // The log's readings of the last 7 days; none when the stored text cannot be read.
    std::optional<std::vector<CapacityPair>> recentCapacities() const;

    Links links_;
    std::deque<ChargeSample> socHistory_;
};
