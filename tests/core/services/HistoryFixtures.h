/*
 * Builds history samples at exact, repeatable times, so a test can say "90 seconds in" instead of
 * working out dates.
 */
#pragma once

#include "core/contract/BrenmoralixProtocol.h"

#include <QDateTime>
#include <QTimeZone>

// Samples for the history tests, placed in time relative to 2026-01-05 00:00 UTC.
inline platform::WallTime historyTime(double seconds) {
    static const platform::WallTime origin(
        std::chrono::milliseconds(QDateTime(QDate(2026, 1, 5), QTime(0, 0), QTimeZone::utc()).toMSecsSinceEpoch()));
    // Fractions of a second are kept as far as the clock's own tick, and the cast drops the rest;
    // negative values give times before the origin.
    return origin + std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds));
}

inline KXHistorySnapshot historySample(double atSeconds, double percentage, double health = 95, bool isCharging = false,
                                       QString thermalState = QStringLiteral("Nominal"), double temperature = 30) {
    return KXHistorySnapshot{historyTime(atSeconds),  percentage, health,
                             std::move(thermalState), isCharging, temperature};
}

// The store stamps samples to the microsecond.
inline platform::WallTime toMicrosecondsForTest(platform::WallTime time) {
    // floor rounds towards the past, also for times before 1970, where a plain cast would round
    // forward.
    return std::chrono::floor<std::chrono::microseconds>(time);
}
