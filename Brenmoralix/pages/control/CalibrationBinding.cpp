/*
 * Wires the calibration page to the model in both directions. Inward, a table pairs each input
 * field with the object that holds it, a way to read it and the signal that reports its change.
 * Outward, the page's signals call the model's commands or write its settings, and the
 * automatic-start settings are also sent on to the daemon. The page does not store an edit itself:
 * it shows the new value once the setting comes back through the table.
 */
#include "Brenmoralix/pages/control/CalibrationBinding.h"

#include "Brenmoralix/frame/InstallationStatus.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"

#include "core/model/BatteryModel.h"

namespace {

// An absent time stays absent, which the page reads as no suggested window or no calibration
// recorded.
std::optional<QDateTime> dateTime(const std::optional<platform::WallTime>& time) {
    if (!time)
        return std::nullopt;
    return model::viewTime(*time);
}

} // namespace

// The connections below have the page as sender and the model's commands or settings as receiver,
// so they last as long as those objects, not as long as this binding. A second binding on the same
// page would therefore send each command twice.
CalibrationBinding::CalibrationBinding(BatteryModel& model, InstallationStatus* installation,
                                       CalibrationPageModel& page, QObject* parent)
    : QObject(parent) {
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    BatteryLiveState* live = model.live();
    ModelCommands* commands = model.commands();
    using In = CalibrationInputs;
    // The two times pass through `dateTime`, because the model holds `platform::WallTime` and the
    // page works with `QDateTime`.
    new InputsBinding(
        page,
        {
            {&In::phase, service, &ServiceState::calibrationPhase, &ServiceState::calibrationPhaseChanged},
            {&In::calibrationError, BRX_PROPERTY_OF(commands, calibrationError)},
            {&In::cancelError, BRX_PROPERTY_OF(commands, cancelError)},
            {&In::recommended, BRX_PROPERTY_OF(service, calibrationRecommended)},
            {&In::urgent, BRX_PROPERTY_OF(service, calibrationUrgent)},
            {&In::reasons, BRX_PROPERTY_OF(service, calibrationRecommendationReasons)},
            {&In::suggestedWindow, service,
             [](const ServiceState& s) { return dateTime(s.suggestedCalibrationWindow()); },
             &ServiceState::suggestedCalibrationWindowChanged},
            {&In::percentage, BRX_PROPERTY_OF(live, percentage)},
            {&In::powerSource, BRX_PROPERTY_OF(live, powerSource)},
            {&In::startPercentage, BRX_PROPERTY_OF(service, calibrationStartPercentage)},
            {&In::minutesRemaining, BRX_PROPERTY_OF(service, calibrationMinutesRemaining)},
            {&In::nativeChargeLimit, BRX_PROPERTY_OF(service, nativeChargeLimit)},
            {&In::lastCalibration, settings, [](const ModelSettings& s) { return dateTime(s.lastCalibrationDate()); },
             &ModelSettings::lastCalibrationDateChanged},
            {&In::reminder, BRX_PROPERTY_OF(settings, monthlyCalibrationReminder)},
            {&In::autoTrigger, BRX_PROPERTY_OF(settings, calibrationAutoTriggerEnabled)},
            {&In::windowMode, BRX_PROPERTY_OF(settings, calibrationAutoWindowMode)},
            {&In::autoStartHour, BRX_PROPERTY_OF(settings, calibrationAutoStartHour)},
            {&In::autoEndHour, BRX_PROPERTY_OF(settings, calibrationAutoEndHour)},
            {&In::installed, installation, &InstallationStatus::isInstallationCompleted,
             &InstallationStatus::installationCompletedChanged},
        },
        this);

    connect(&page, &CalibrationPageModel::startRequested, commands, &ModelCommands::startCalibration);
    connect(&page, &CalibrationPageModel::cancelRequested, commands, &ModelCommands::cancelCalibration);
    // The page keeps no copy of the error, so its text empties only after the model's change
    // returns through the `calibrationError` row.
    connect(&page, &CalibrationPageModel::errorAcknowledged, commands,
            [commands] { commands->setCalibrationError(std::nullopt); });
    connect(&page, &CalibrationPageModel::reminderEdited, settings, &ModelSettings::chooseMonthlyCalibrationReminder);
    // The model does not push the automatic-start settings itself: each edit sends the record at once.
    const auto thenSync = [&model](auto write) {
        // `write` is captured by copy because `thenSync` and its argument are gone once the
        // constructor returns, while the connection lives on. The setting is written before the
        // sync, so that the sync finds the new value in place.
        return [&model, write](auto value) {
            write(value);
            model.syncSettingsToDaemon();
        };
    };
    // Naming `settings` as the context ends the connection when that object is destroyed, so the
    // captured pointer is not used after it.
    connect(&page, &CalibrationPageModel::autoTriggerEdited, settings,
            thenSync([settings](bool on) { settings->setCalibrationAutoTriggerEnabled(on); }));
    connect(&page, &CalibrationPageModel::windowModeEdited, settings,
            thenSync([settings](const QString& mode) { settings->setCalibrationAutoWindowMode(mode); }));
    // The hours arrive already limited to 0 to 23 by the page's step methods; nothing here checks
    // them again.
    connect(&page, &CalibrationPageModel::autoStartHourEdited, settings,
            thenSync([settings](int hour) { settings->setCalibrationAutoStartHour(hour); }));
    connect(&page, &CalibrationPageModel::autoEndHourEdited, settings,
            thenSync([settings](int hour) { settings->setCalibrationAutoEndHour(hour); }));
}
