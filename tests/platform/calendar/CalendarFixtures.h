#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>

#include <chrono>

namespace calendar_fixtures {

inline platform::WallTime utc(int y, unsigned m, unsigned d, int h, int min = 0) {
    using namespace std::chrono;
    return platform::WallTime(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min));
}

// One event's iCalendar file, as a sync tool writes it.
inline QByteArray vevent(const QByteArray& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\n" + body +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace calendar_fixtures
