#include "BrenmoralixDaemon/control/CalibrationCycle.h"

#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ServiceText.h"

CalibrationCycle::CalibrationCycle(Links links) : links_(links) {}

void CalibrationCycle::probe() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void CalibrationCycle::startCalibration(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void CalibrationCycle::cancelCalibration(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void CalibrationCycle::blockCalibrationOverride(BoolReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false);
}

void CalibrationCycle::runStep() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void CalibrationCycle::saveAutomationSettings(const CalibrationAutomationSettings& settings) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.automationSettings = settings;
    links_.charge.showAutomationSettings();
}

void CalibrationCycle::adoptLimitDuringRun(double limit) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.savedLimit = limit;
}

void CalibrationCycle::setOverrideGuard(bool fired) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.guardFired = fired;
}

void CalibrationCycle::setThermalPauseNoticed(bool noticed) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.thermalPausedNotified = noticed;
}

void CalibrationCycle::pauseForPowerLoss() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.pauseForPowerLoss();
}

void CalibrationCycle::raiseNeed(double points, const QStringList& reasons) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.raiseNeed(points, reasons);
}

void CalibrationCycle::setNeed(double score, const QStringList& reasons) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    status_.setNeed(score, reasons);
}
