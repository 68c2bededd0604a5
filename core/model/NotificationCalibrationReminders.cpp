/*
 * Both calls forward to the shared notification manager; the class keeps no state of its own, so
 * its instances are interchangeable.
 */
#include "core/model/NotificationCalibrationReminders.h"

#include "core/services/NotificationManager.h"

void NotificationCalibrationReminders::scheduleCalibrationReminder(platform::WallTime lastCalibration) {
    NotificationManager::shared().scheduleCalibrationReminder(lastCalibration);
}

void NotificationCalibrationReminders::cancelCalibrationReminder() {
    NotificationManager::shared().cancelCalibrationReminder();
}
