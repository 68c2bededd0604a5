#pragma once

#include <QObject>

class BatteryModel;
class CalibrationPageModel;
class InstallationStatus;

// Keeps the calibration page's view model in step with the application model and the installer, and
// hands the page's commands and automatic-start settings back to the model. Main thread only.
class CalibrationBinding final : public QObject {
    Q_OBJECT
public:
    // `installation` may be absent: the service then counts as installed.
    CalibrationBinding(BatteryModel& model, InstallationStatus* installation, CalibrationPageModel& page,
                       QObject* parent = nullptr);
};
