/*
 * Wires the settings page once, in its constructor, and keeps no members of its own. The table
 * carries state to the page from the settings, the service, the login manager, the update checker
 * and the application object. The connections after it take edits and requests back to whichever
 * of these owns the value, or to the model's commands. The SMC probe's answer does not pass
 * through the table: it reaches the page by a call to smcProbed.
 */
#include "Brenmoralix/shell/SettingsBinding.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "Brenmoralix/shell/UpdateChecker.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "core/model/BatteryModel.h"
#include "core/model/ModelProperties.h"

#include <QCoreApplication>

SettingsBinding::SettingsBinding(BatteryModel& model, UpdateChecker* updates, LaunchAtLoginManager* launchAtLogin,
                                 std::function<void(const QUrl&)> openURL, SettingsPageModel& page, QObject* parent)
    : QObject(parent) {
    ModelSettings* settings = model.settings();
    ServiceState* service = model.service();
    using In = SettingsInputs;
    // The rows name `updates` and `launchAtLogin` even when these are null, so the binding must
    // accept a row without a source. The failure reason is read again on stateChanged, so the
    // checker has to store the reason before it changes its state. Calibrating is true in every
    // phase but idle.
    new InputsBinding(
        page,
        {
            {&In::calibrating, service,
             [](const ServiceState& s) { return s.calibrationPhase() != CalibrationPhase::idle; },
             &ServiceState::calibrationPhaseChanged},
            {&In::temporaryOverride, BRX_PROPERTY_OF(settings, isTemporaryOverrideEnabled)},
            {&In::smartSystemModeSupported, BRX_PROPERTY_OF(service, smartSystemModeSupported)},
            {&In::smartSystemModeActive, BRX_PROPERTY_OF(service, isSmartSystemModeActive)},
            {&In::nativeLimitConflict, BRX_PROPERTY_OF(service, nativeLimitConflict)},
            {&In::forceAdvancedControl, BRX_PROPERTY_OF(settings, forceAdvancedControl)},
            {&In::calibrationGuardActive, BRX_PROPERTY_OF(service, isCalibrationGuardActive)},
            {&In::chargeLimit, BRX_PROPERTY_OF(settings, customChargeLimit)},
            {&In::nativeLimitLive, BRX_PROPERTY_OF(service, nativeChargeLimitLive)},
            {&In::activeProfile, BRX_PROPERTY_OF(settings, activeChargeProfile)},
            {&In::hysteresis, BRX_PROPERTY_OF(settings, customHysteresis)},
            {&In::lowBatteryLimit, BRX_PROPERTY_OF(settings, lowBatteryLimit)},
            {&In::launchAtLogin, launchAtLogin, &LaunchAtLoginManager::isEnabled,
             &LaunchAtLoginManager::enabledChanged},
            {&In::updateState, updates, &UpdateChecker::state, &UpdateChecker::stateChanged},
            {&In::latestVersion, BRX_PROPERTY_OF(updates, latestVersion)},
            {&In::updateFailureReason, updates, &UpdateChecker::failureReason, &UpdateChecker::stateChanged},
            {&In::appVersion, QCoreApplication::instance(),
             [](const QCoreApplication&) { return std::optional(QCoreApplication::applicationVersion()); },
             &QCoreApplication::applicationVersionChanged},
        },
        this);

    connect(&page, &SettingsPageModel::limitEdited, settings, &ModelSettings::setCustomChargeLimit);
    // The edit's time is recorded before the limit is set, so whatever runs in answer to the new
    // limit already finds it.
    connect(&page, &SettingsPageModel::nativeLimitEdited, this, [&model, service](double limit) {
        model.recordNativeEditTime();
        service->setNativeChargeLimitLive(limit);
    });
    // The page sends a plain int and the cast takes it as it is, so the page's numbers must be the
    // enum's own values. The same holds for the sailing mode below.
    connect(&page, &SettingsPageModel::profileChosen, settings,
            [settings](int profile) { settings->selectChargeProfile(static_cast<ChargeProfile>(profile)); });
    connect(&page, &SettingsPageModel::sailingModeChosen, settings,
            [settings](int mode) { settings->setSailingBandMode(static_cast<SailingBandMode>(mode)); });
    connect(&page, &SettingsPageModel::hysteresisEdited, settings, &ModelSettings::setCustomHysteresis);
    page.settings()->bind(*settings);
    connect(&page, &SettingsPageModel::emergencyStopRequested, model.commands(),
            &ModelCommands::blockCalibrationOverride);
    // Without a login manager the signal stays unconnected and the edit goes nowhere; connecting
    // to null would only make Qt log a warning.
    if (launchAtLogin)
        connect(&page, &SettingsPageModel::launchAtLoginEdited, launchAtLogin, &LaunchAtLoginManager::setEnabledByUser);
    if (updates) {
        connect(&page, &SettingsPageModel::checkForUpdatesRequested, updates, &UpdateChecker::checkNow);
        // The address is read when the user asks, so it belongs to the offer held at that moment.
        // Nothing opens if the address is not openable or `openURL` is empty. `openURL` is moved
        // into the lambda and must not be used after this.
        connect(&page, &SettingsPageModel::downloadRequested, updates, [updates, openURL = std::move(openURL)] {
            if (const auto url = dashboard::openableAddress(updates->downloadURL()); url && openURL)
                openURL(*url);
        });
    }
    // The probe's reply may come on another queue; the page takes it on its own.
    connect(&page, &SettingsPageModel::smcProbeRequested, this, [&model, &page] {
        // Looked up at each request rather than captured once, since there may be no client.
        DaemonClient* client = model.daemonClient();
        if (!client) {
            // A probe that cannot start is still answered, as failed with a limit of 0, so the
            // page is not left waiting.
            page.smcProbed(false, 0, QStringLiteral("Daemon unavailable"));
            return;
        }
        client->probeSMCConnection(model::onMainQueue<bool, std::uint8_t, std::optional<QString>>(
            platform::Scheduler::shared(), &page,
            [](SettingsPageModel& target, bool success, std::uint8_t limit, const std::optional<QString>& message) {
                target.smcProbed(success, limit, message);
            }));
    });
}
