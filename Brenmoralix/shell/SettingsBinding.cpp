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
    auto* inputs = new InputsBinding(
        page,
        [settings, service, updates, launchAtLogin] {
            SettingsInputs in;
            in.calibrating = service->calibrationPhase() != CalibrationPhase::idle;
            in.temporaryOverride = settings->isTemporaryOverrideEnabled();
            in.smartSystemModeSupported = service->smartSystemModeSupported();
            in.smartSystemModeActive = service->isSmartSystemModeActive();
            in.nativeLimitConflict = service->nativeLimitConflict();
            in.forceAdvancedControl = settings->forceAdvancedControl();
            in.calibrationGuardActive = service->isCalibrationGuardActive();
            in.chargeLimit = settings->customChargeLimit();
            in.nativeLimitLive = service->nativeChargeLimitLive();
            in.activeProfile = static_cast<int>(settings->activeChargeProfile());
            in.hysteresis = settings->customHysteresis();
            in.lowBatteryLimit = settings->lowBatteryLimit();
            in.notifyOnLowBattery = settings->notifyOnLowBattery();
            in.magsafeLEDEnabled = settings->magsafeLEDEnabled();
            in.launchAtLogin = launchAtLogin && launchAtLogin->isEnabled();
            if (updates) {
                in.updateState = static_cast<int>(updates->state());
                in.latestVersion = updates->latestVersion();
            }
            in.appVersion = QCoreApplication::applicationVersion();
            return in;
        },
        this);
    inputs->follow(settings, &ModelSettings::isTemporaryOverrideEnabledChanged,
                   &ModelSettings::forceAdvancedControlChanged, &ModelSettings::customChargeLimitChanged,
                   &ModelSettings::activeChargeProfileChanged, &ModelSettings::customHysteresisChanged,
                   &ModelSettings::lowBatteryLimitChanged, &ModelSettings::notifyOnLowBatteryChanged,
                   &ModelSettings::magsafeLEDEnabledChanged);
    inputs->follow(service, &ServiceState::calibrationPhaseChanged, &ServiceState::smartSystemModeSupportedChanged,
                   &ServiceState::isSmartSystemModeActiveChanged, &ServiceState::nativeLimitConflictChanged,
                   &ServiceState::isCalibrationGuardActiveChanged, &ServiceState::nativeChargeLimitLiveChanged);
    if (updates)
        inputs->follow(updates, &UpdateChecker::stateChanged, &UpdateChecker::latestVersionChanged);
    if (launchAtLogin)
        inputs->follow(launchAtLogin, &LaunchAtLoginManager::enabledChanged);
    inputs->refresh();

    connect(&page, &SettingsPageModel::limitEdited, settings, &ModelSettings::setCustomChargeLimit);
    connect(&page, &SettingsPageModel::nativeLimitEdited, this, [&model, service](double limit) {
        model.recordNativeEditTime();
        service->setNativeChargeLimitLive(limit);
    });
    connect(&page, &SettingsPageModel::profileChosen, settings,
            [settings](int profile) { settings->selectChargeProfile(static_cast<ChargeProfile>(profile)); });
    connect(&page, &SettingsPageModel::sailingModeChosen, settings,
            [settings](int mode) { settings->setSailingBandMode(static_cast<SailingBandMode>(mode)); });
    connect(&page, &SettingsPageModel::hysteresisEdited, settings, &ModelSettings::setCustomHysteresis);
    connect(&page, &SettingsPageModel::lowBatteryLimitEdited, settings, &ModelSettings::setLowBatteryLimit);
    connect(&page, &SettingsPageModel::notifyOnLowBatteryEdited, settings, &ModelSettings::setNotifyOnLowBattery);
    connect(&page, &SettingsPageModel::magsafeLEDEdited, settings, &ModelSettings::setMagsafeLEDEnabled);
    connect(&page, &SettingsPageModel::forceAdvancedControlEdited, settings, &ModelSettings::setForceAdvancedControl);
    connect(&page, &SettingsPageModel::emergencyStopRequested, model.commands(),
            &ModelCommands::blockCalibrationOverride);
    if (launchAtLogin)
        connect(&page, &SettingsPageModel::launchAtLoginEdited, launchAtLogin, &LaunchAtLoginManager::setEnabledByUser);
    if (updates) {
        connect(&page, &SettingsPageModel::checkForUpdatesRequested, updates, &UpdateChecker::checkNow);
        connect(&page, &SettingsPageModel::downloadRequested, updates, [updates, openURL = std::move(openURL)] {
            if (const auto url = dashboard::openableAddress(updates->downloadURL()); url && openURL)
                openURL(*url);
        });
    }
    // The probe's reply may come on another queue; the page takes it on its own.
    connect(&page, &SettingsPageModel::smcProbeRequested, this, [&model, &page] {
        DaemonClientProtocol* client = model.daemonClient();
        if (!client) {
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
