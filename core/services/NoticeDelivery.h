#pragma once

#include "core/services/Notice.h"
#include "core/services/NotificationManager.h"
#include "platform/clock/Scheduler.h"

#include <QString>

#include <functional>
#include <optional>

// Hours of one weekday, local time, both ends included.
struct NoticeWindow {
    Qt::DayOfWeek day = Qt::Sunday;
    int firstHour = 0;
    int lastHour = 23;
};

// At most once in `period`, kept across restarts as the date of the last send under `key` in the
// process's preferences. Counted as sent once past the other gates, even when the cooldown then
// drops it: the gate is once per period, not once per delivery.
struct NoticeStoredOnce {
    QString key{};
    platform::Duration period{};
};

// The gates a notice passes before the common 900 s cooldown per id.
struct NoticeGates {
    // Only while the user keeps the low-battery alerts on.
    bool lowBatteryAlert = false;
    // Only where someone can show it: a client that posts it, or a centre that allowed this process
    // to post.
    bool needsViewer = false;
    // At most once in this interval in this process, beside the cooldown.
    std::optional<platform::Duration> interval{};
    std::optional<NoticeWindow> window{};
    std::optional<NoticeStoredOnce> storedOnce{};
};

// What one notice posts and its gates. The catalogue composes it from the notice's value; the
// manager applies the gates in one place, so a notice states its gates as data and never tests
// them itself.
struct NoticeDelivery {
    QString id{};
    QString title{};
    QString body{};
    NoticePriority priority = NoticePriority::passive;
    QString category{};
    NoticeGates gates{};
    // For a body that costs work (the weekly report reads the whole history): composes it in place
    // of `body`, only once the gates have let the notice through.
    std::function<QString()> composeBody{};
};

// The catalogue: what `notice` posts, or nothing for a notice with nothing to say (an idle phase).
std::optional<NoticeDelivery> composeNotice(const Notice& notice);

// The weekly report's row, composed from its samples (core/services/WeeklyReport.cpp).
NoticeDelivery compose(const notice::WeeklyReport& report);
