#pragma once

#include <QObject>

class AutomationPageModel;
class BatteryModel;

// Keeps the automation page's view model in step with the application model and its calendar
// triggers, and hands the page's switches and discharge commands back to them. Main thread only.
class AutomationBinding final : public QObject {
    Q_OBJECT
public:
    AutomationBinding(BatteryModel& model, AutomationPageModel& page, QObject* parent = nullptr);
};
