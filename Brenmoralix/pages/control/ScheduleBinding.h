#pragma once

#include <QObject>

class BatteryModel;
class SchedulePageModel;

// Keeps the schedule page's view model in step with the schedule and calendar-trigger managers, and
// hands the page's changes of rules and triggers back to them. Main thread only.
class ScheduleBinding final : public QObject {
    Q_OBJECT
public:
    ScheduleBinding(BatteryModel& model, SchedulePageModel& page, QObject* parent = nullptr);
};
