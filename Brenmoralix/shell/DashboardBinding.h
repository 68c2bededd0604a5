#pragma once

#include <QObject>

class DashboardModel;
class UpdateChecker;

// Keeps the dashboard's update banner in step with the update checker, and hands the banner's
// dismissal back to it. Main thread only.
class DashboardBinding final : public QObject {
    Q_OBJECT
public:
    DashboardBinding(UpdateChecker& updates, DashboardModel& dashboard, QObject* parent = nullptr);
};
