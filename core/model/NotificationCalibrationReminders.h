#pragma once

#include "core/model/ModelCollaborators.h"

// The monthly calibration reminder through the process's notification manager.
class NotificationCalibrationReminders final : public CalibrationReminders {
public:
    void scheduleCalibrationReminder(platform::WallTime lastCalibration) override;
    void cancelCalibrationReminder() override;
};
