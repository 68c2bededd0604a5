/*
 * Builds fixed instants, numbered ids and schedule rules for tests of charge automation, and plays
 * the model whose charge limit a schedule manager drives. The two clock helpers return the same
 * wall time type, one from a UTC date and one from a local date in a named zone. The fake target's
 * fields are public: tests set them to act as the user or the battery, and read back the limits
 * and discharges the manager asked for.
 */
#pragma once

#include "core/model/ChargeScheduleManager.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/LogCapture.h"

#include <QTimeZone>

#include <chrono>

namespace automation {

using namespace std::chrono;
using platform::WallTime;

inline WallTime utc(int y, unsigned m, unsigned d, int h, int min = 0) {
    return WallTime(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min));
}

// The wall time of a local time in `zone`.
inline WallTime local(const char* zone, int y, int m, int d, int h, int min = 0) {
    const QDateTime at(QDate(y, m, d), QTime(h, min), QTimeZone(zone));
    return WallTime(milliseconds(at.toMSecsSinceEpoch()));
}

// The number is padded to twelve decimal digits, so uuid(7) ends in 000000000007.
inline QUuid uuid(int n) {
    return QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

inline ChargeScheduleRule rule(int n, std::vector<qint64> days, qint64 start, qint64 end, qint64 limit,
                               std::optional<qint64> discharge = std::nullopt, bool enabled = true) {
    return ChargeScheduleRule{uuid(n), QStringLiteral("rule %1").arg(n), std::move(days), start, end, limit, discharge,
                              enabled};
}

// The model side of the rules, recording what the manager asks of it.
class FakeScheduleTarget final : public ScheduleTarget {
public:
    double customChargeLimit() const override { return limit; }
    void setCustomChargeLimit(double value) override {
        limit = value;
        writes.push_back(value);
    }
    bool isDischargeActive() const override { return dischargeActive; }
    double percentage() const override { return charge; }
    // The request is just noted: dischargeActive and charge stay as the test set them.
    void startDischarge(double target) override { discharges.push_back(target); }

    double limit = 80;
    bool dischargeActive = false;
    double charge = 60;
    std::vector<double> writes;
    std::vector<double> discharges;
};

} // namespace automation
