#include "core/model/ModelCommands.h"

ModelCommands::ModelCommands(platform::Scheduler& scheduler, ServiceState& service, BatteryLiveState& live,
                             QObject* parent)
    : QObject(parent), scheduler_(scheduler), service_(service), live_(live) {}

void ModelCommands::toggleCharging() {
    if (!client_)
        return;
    client_->toggleCharging(onMainQueue<bool>([](ModelCommands& commands, bool charging) {
        commands.live_.setChargingState(charging ? ChargingState::charging : ChargingState::idle);
    }));
}

void ModelCommands::startDischarge(double targetPercentage) {
    if (!client_)
        return;
    client_->startDischargeMode(
        targetPercentage,
        onMainQueue<bool, std::optional<QString>>(
            [targetPercentage](ModelCommands& commands, bool success, const std::optional<QString>& message) {
                if (success) {
                    commands.service_.setIsDischargeActive(true);
                    commands.service_.setDischargeTarget(targetPercentage);
                }
                if (message)
                    commands.logger_.error(QStringLiteral("Discharge error: %1").arg(*message));
            }));
}

void ModelCommands::cancelDischarge() {
    if (!client_)
        return;
    // Whatever the reply, the flag goes off; the next service state tells the truth.
    client_->cancelDischargeMode(
        onMainQueue<bool, std::optional<QString>>([](ModelCommands& commands, bool, const std::optional<QString>&) {
            commands.service_.setIsDischargeActive(false);
        }));
}

void ModelCommands::startSailingMode(double limit, double hysteresis) {
    if (!client_)
        return;
    client_->startSailingMode(limit, hysteresis,
                              onMainQueue<bool, std::optional<QString>>([](ModelCommands& commands, bool success,
                                                                           const std::optional<QString>& message) {
                                  if (success)
                                      commands.service_.setIsSailingModeActive(true);
                                  if (message)
                                      commands.logger_.error(QStringLiteral("Sailing mode error: %1").arg(*message));
                              }));
}

void ModelCommands::cancelSailingMode() {
    if (!client_)
        return;
    client_->cancelSailingMode(
        onMainQueue<bool, std::optional<QString>>([](ModelCommands& commands, bool, const std::optional<QString>&) {
            commands.service_.setIsSailingModeActive(false);
        }));
}

void ModelCommands::startCalibration() {
    setCalibrationError(std::nullopt);
    if (!client_)
        return;
    // A started calibration shows up in the next service state.
    client_->startCalibration(onMainQueue<bool, std::optional<QString>>(
        [](ModelCommands& commands, bool success, const std::optional<QString>& message) {
            if (!success)
                commands.setCalibrationError(message.value_or(QStringLiteral("Calibration could not be started.")));
        }));
}

void ModelCommands::cancelCalibration() {
    if (!client_)
        return;
    client_->cancelCalibration(
        onMainQueue<bool, std::optional<QString>>([](ModelCommands& commands, bool, const std::optional<QString>&) {
            commands.service_.setCalibrationPhase(CalibrationPhase::idle);
        }));
}

void ModelCommands::blockCalibrationOverride() {
    if (client_)
        client_->blockCalibrationOverride([](bool) {});
}
