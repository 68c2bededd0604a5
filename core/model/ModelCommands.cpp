/*
 * Sends the pages' commands to the service client and writes the outcome into the shared service
 * and live state once the reply arrives. Without a client a command ends before anything is sent.
 * Starts and cancels change the shown mode only on success, so a refusal leaves the display as it
 * was. The three cancels share one reply handler, `cancelReply`, which differs between them only
 * in the name it prints and the state it resets.
 */
#include "core/model/ModelCommands.h"

ModelCommands::ModelCommands(platform::Scheduler& scheduler, ServiceState& service, BatteryLiveState& live,
                             QObject* parent)
    : QObject(parent), scheduler_(scheduler), service_(service), live_(live) {}

void ModelCommands::toggleCharging() {
    if (!client_)
        return;
    // The reply's flag, not the opposite of the state shown before, decides what is shown, so a
    // stale display corrects itself here.
    client_->toggleCharging(onMainQueue<bool>([](ModelCommands& commands, bool charging) {
        commands.live_.setChargingState(charging ? ChargingState::charging : ChargingState::idle);
    }));
}

void ModelCommands::startDischarge(double targetPercentage) {
    if (!client_)
        return;
    // The target is captured by value because the reply runs after this method has returned.
    client_->startDischargeMode(
        targetPercentage,
        onMainQueue<bool, std::optional<QString>>(
            [targetPercentage](ModelCommands& commands, bool success, const std::optional<QString>& message) {
                if (success) {
                    commands.service_.setIsDischargeActive(true);
                    commands.service_.setDischargeTarget(targetPercentage);
                }
                // Tested apart from `success`: a message is logged even if it comes with a
                // success, and a refusal without one leaves no trace here.
                if (message)
                    commands.logger_.error(QStringLiteral("Discharge error: %1").arg(*message));
            }));
}

void ModelCommands::cancelDischarge() {
    if (!client_)
        return;
    client_->cancelDischargeMode(cancelReply(
        QStringLiteral("Discharge"), [](ModelCommands& commands) { commands.service_.setIsDischargeActive(false); }));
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
    client_->cancelSailingMode(cancelReply(QStringLiteral("Sailing mode"), [](ModelCommands& commands) {
        commands.service_.setIsSailingModeActive(false);
    }));
}

void ModelCommands::startCalibration() {
    // Cleared ahead of the client check, so an old error goes away even when no command can be
    // sent.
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
    client_->cancelCalibration(cancelReply(QStringLiteral("Calibration"), [](ModelCommands& commands) {
        commands.service_.setCalibrationPhase(CalibrationPhase::idle);
    }));
}

// `what` and `onSuccess` are moved or copied into the reply, since it outlives this call.
ResultReply ModelCommands::cancelReply(const QString& what, std::function<void(ModelCommands&)> onSuccess) {
    return onMainQueue<bool, std::optional<QString>>(
        [what, onSuccess = std::move(onSuccess)](ModelCommands& commands, bool success,
                                                 const std::optional<QString>& message) {
            if (success) {
                // One error serves all three cancels, so a successful one also clears the refusal
                // another left behind.
                commands.setCancelError(std::nullopt);
                onSuccess(commands);
                return;
            }
            // The mode still runs: keep showing it, and say why it could not be stopped.
            const QString reason = message.value_or(QStringLiteral("The service did not stop it."));
            // With `what` "Discharge" and no message this reads "Discharge could not be cancelled:
            // The service did not stop it."
            commands.setCancelError(QStringLiteral("%1 could not be cancelled: %2").arg(what, reason));
            commands.logger_.error(*commands.cancelError());
        });
}

// The answer is dropped: neither acceptance nor refusal changes any state here.
void ModelCommands::blockCalibrationOverride() {
    if (client_)
        client_->blockCalibrationOverride([](bool) {});
}
