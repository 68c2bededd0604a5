#include "Brenmoralix/shell/App.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "Brenmoralix/pages/control/AutomationBinding.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationBinding.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/ScheduleBinding.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "Brenmoralix/pages/insight/AccountBinding.h"
#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "Brenmoralix/pages/insight/EcosystemBinding.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"
#include "Brenmoralix/pages/insight/HistoryExport.h"
#include "Brenmoralix/pages/insight/InsightPages.h"
#include "Brenmoralix/shell/AppDelegate.h"
#include "Brenmoralix/shell/AppLog.h"
#include "Brenmoralix/shell/AppScene.h"
#include "Brenmoralix/shell/DashboardBinding.h"
#include "Brenmoralix/shell/InstallationManager.h"
#include "Brenmoralix/shell/InstallationViewModel.h"
#include "Brenmoralix/shell/LaunchAtLoginManager.h"
#include "Brenmoralix/shell/MemoryRelief.h"
#include "Brenmoralix/shell/ModelPanelBinding.h"
#include "Brenmoralix/shell/SettingsBinding.h"
#include "Brenmoralix/shell/SignatureCheck.h"
#include "Brenmoralix/shell/SyncServices.h"
#include "Brenmoralix/shell/UpdateChecker.h"
#include "Brenmoralix/shell/WindowOnDemand.h"
#include "Brenmoralix/shell/WindowsOnScreen.h"
#include "Brenmoralix/shell/XPCClient.h"

#include "core/model/BatteryModel.h"
#include "core/model/ModelNoticeEngine.h"
#include "core/services/AnalyticsStore.h"
#include "core/services/BatteryHardwareService.h"
#include "core/services/NotificationService.h"
#include "core/services/PinnedURLSession.h"
#include "core/sync/CloudFleetLink.h"
#include "platform/calendar/ICalendarFolderStore.h"

#include "platform/appearance/DesktopColorScheme.h"
#include "platform/fswatch/FolderWatch.h"
#include "platform/identity/Entitlements.h"
#include "platform/instance/SingleInstance.h"
#include "platform/machine/MachineSystemInfo.h"
#include "platform/notifications/DesktopNotificationCenter.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/power/MachinePower.h"
#include "platform/power/PowerSupplySources.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/servicemanagement/ServiceManagerFactory.h"
#include "platform/signals/TerminationSignals.h"
#include "platform/smc/MachineChoice.h"
#include "platform/symbols/SymbolTable.h"
#include "platform/sysinfo/HostName.h"
#include "platform/thermal/ThermalZoneState.h"
#include "platform/tray/PopupPanel.h"
#include "platform/tray/TrayIcon.h"
#include "platform/workspace/DesktopWorkspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <future>

namespace {

// The application's own URL scheme, through which the identity provider's page answers.
constexpr const char* kAccountScheme = "brenmoralix";

struct Options {
    bool panelWindow = false;
    bool exitAfterFirstFrame = false;
    bool exitAfterMainWindowFrame = false;
    // The "brenmoralix:" addresses the program was started with (the account's sign-in answer).
    QStringList openedAddresses;
};

Options parseOptions(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brenmoralix keeps your battery at or below its charge limit."));
    parser.addHelpOption();
    const QCommandLineOption panelWindow(
        QStringLiteral("panel-window"),
        QStringLiteral("Open the menu-bar panel as an ordinary window (for desktops without a system tray)."));
    const QCommandLineOption firstFrame(QStringLiteral("exit-after-first-frame"),
                                        QStringLiteral("Print the time to the panel's first frame and quit."));
    const QCommandLineOption mainWindowFrame(
        QStringLiteral("exit-after-main-window-frame"),
        QStringLiteral("Run the launch sequence, open the main window, print the time to its first frame and quit."));
    parser.addOption(panelWindow);
    parser.addOption(firstFrame);
    parser.addOption(mainWindowFrame);
    parser.addPositionalArgument(QStringLiteral("address"),
                                 QStringLiteral("A brenmoralix: address to open (the desktop hands over the account's "
                                                "sign-in answer this way)."),
                                 QStringLiteral("[address]"));
    parser.process(app);
    QStringList addresses;
    for (const QString& argument : parser.positionalArguments()) {
        if (QUrl(argument).scheme() == QLatin1String(kAccountScheme))
            addresses.append(argument);
    }
    return {parser.isSet(panelWindow), parser.isSet(firstFrame), parser.isSet(mainWindowFrame), addresses};
}

// Before the application object: the log's time stamps, the allocator's arenas and how the views
// draw. Returns the clock the first-frame figures are read from.
QElapsedTimer prepareProcess() {
    stampLogLinesWithTime();
    MemoryRelief::shareArenas();
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Without a display the application still runs, drawing offscreen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY") &&
        !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The views are cards, text and small animations: Qt Quick's software renderer draws them,
    // repainting only what changed. An OpenGL context would cost the process its driver (on a machine
    // without a GPU, a CPU rasteriser with a shader compiler), the shaders it compiled, buffers the
    // size of the window and glyph atlases: twice the dashboard's memory. A scene graph backend named
    // in the environment still decides.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return sinceStart;
}

void nameApplication() {
    QApplication::setApplicationName(QStringLiteral("Brenmoralix"));
    QApplication::setOrganizationDomain(QStringLiteral("brenmoralix.app"));
}

// The font database is read on a thread of its own while the services, the models and the engine
// are made: listing the installed fonts through fontconfig and adding the symbol font take a few
// milliseconds the main thread need not wait for (the database is thread-safe). The panel's load
// waits for it, so that the symbol font is in the database before any window exists: a font added
// later empties the font cache and has every window drop and build again, at its next frame, each
// font its text was laid out with.
std::future<void> readFontsAside() {
    return std::async(std::launch::async, [] { platform::symbols::fontFamily(); });
}

void quitOnTermination(QApplication& app, platform::TerminationSignals& terminationSignals) {
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [](int signalNumber) {
                         appLog().info(QStringLiteral("Received signal %1, quitting").arg(signalNumber));
                         QCoreApplication::exit(0);
                     });
}

// An address opens in the desktop's handler for it (the browser for a web page).
void openInDesktop(const QUrl& url) {
    if (!QDesktopServices::openUrl(url))
        appLog().error(QStringLiteral("Nothing here opens %1").arg(url.toString()));
}

// The desktop's colour scheme for the automatic appearance: the XDG portal's setting where the
// desktop publishes one, followed while running; else what GTK_THEME or the platform's palette said
// at start (read before the theme hands the controls a palette of its own).
class DesktopAppearance {
public:
    DesktopAppearance(QApplication& app, platform::Preferences& preferences) {
        follow();
        QObject::connect(&desktopScheme_, &platform::appearance::DesktopColorScheme::changed, &app,
                         [this] { follow(); });
        theme_.usePreferences(&preferences);
    }

private:
    void follow() {
        const std::optional<bool> published = desktopScheme_.prefersDark();
        theme_.setDesktopPrefersDark(published ? published : startupScheme_);
    }

    const std::optional<bool> startupScheme_ = desktopPrefersDark();
    KXTheme& theme_ = KXTheme::instance();
    platform::appearance::DesktopColorScheme desktopScheme_;
};

// The installed bundle, whose version the About card shows: the bundle's own, else the one this
// program was built as.
InstalledBundle currentBundle() {
    InstalledBundle bundle = InstalledBundle::current();
    QApplication::setApplicationVersion(bundle.version.isEmpty() ? QStringLiteral(BRX_APP_VERSION) : bundle.version);
    appLog().info(QStringLiteral("Brenmoralix version %1").arg(QApplication::applicationVersion()));
    return bundle;
}

// The service's installation, the login agent, the update check and the launch sequence.
struct AppLaunch {
    explicit AppLaunch(platform::Preferences& preferences)
        : services(platform::servicemanagement::makeServiceManager(runner, bundle.path)),
          launchAtLogin(*services, preferences),
          installation({platform::Scheduler::shared(), *services, runner, preferences, privacy, launchAtLogin}, bundle),
          updates(UpdateChecker::Configuration::fromBuild(), preferences, PinnedURLSession::shared(),
                  platform::notifications::NotificationCenter::current(), platform::Scheduler::shared()),
          updateHook(updates, UpdateChecker::Configuration::fromBuild().trustedHost),
          delegate({platform::notifications::NotificationCenter::current(), *services, preferences, instance, workspace,
                    installation, launchAtLogin, updateHook}) {
        // The toggle reads it with every state the service pushes: read once, and again on a change.
        launchAtLogin.watchForChanges(std::make_unique<platform::SystemFolderWatch>());
    }

    platform::SystemProcessRunner runner;
    const InstalledBundle bundle = currentBundle();
    const std::unique_ptr<platform::servicemanagement::ServiceManager> services;
    platform::privacy::GrantedPrivacyAccess privacy;
    platform::workspace::DesktopWorkspace workspace;
    LaunchAtLoginManager launchAtLogin;
    InstallationManager installation;
    UpdateChecker updates;
    UpdateCheckerHook updateHook;
    platform::SingleInstance instance{QString(platform::preferenceDomains::application)};
    AppDelegate delegate;
};

// The tip that asks the user to raise the system's own limit opens the desktop's power settings
// where the desktop has them, and offers no button where it has none.
std::function<void()> batterySettingsOpener(platform::workspace::DesktopWorkspace& workspace) {
    if (!workspace.canOpenSettings(platform::workspace::SettingsPane::Battery))
        return {};
    return [&workspace] { workspace.openSettings(platform::workspace::SettingsPane::Battery); };
}

// The machine the service holds, as it says at its start; before any has, the application chooses
// as the service will, from what it can see.
platform::smc::MachineBackend heldMachine() {
    if (const std::optional<platform::smc::MachineBackend> machine = platform::smc::publishedMachine())
        return *machine;
    const platform::FilePreferences servicePreferences(platform::paths::Domain::Service,
                                                       QString(platform::preferenceDomains::service));
    return platform::smc::chooseMachine(servicePreferences).backend;
}

// The model's collaborators beside its service client and battery reader: the stored values, the
// fleet hook, the notices with the history samples, and the calendars.
BatteryModelCollaborators modelCollaborators(std::shared_ptr<platform::FilePreferences> preferences,
                                             std::shared_ptr<CloudFleetLink> fleetLink) {
    BatteryModelCollaborators collaborators;
    collaborators.preferences = std::move(preferences);
    collaborators.fleet = std::move(fleetLink);
    collaborators.notices = std::make_shared<ModelNoticeEngine>(
        platform::Scheduler::shared(), std::make_shared<platform::power::MachineBatteryRegistry>(),
        ModelNoticeOutlets{[](const QString& title, const QString& body, const QString& identifier) {
                               NotificationService::shared().scheduleNotification(title, body, identifier);
                           },
                           [](const KXHistorySnapshot& sample) {
                               AnalyticsStore::shared().record(sample.percentage, sample.thermalState,
                                                               sample.isCharging, sample.health, sample.temperature);
                           }});
    collaborators.calendarStore = std::make_shared<platform::calendar::ICalendarFolderStore>(
        platform::calendar::CalendarLocation::forCurrentUser());
    // A laptop's battery is read here as the service reads it; the simulated Mac's, through the
    // service too until this reader has read it.
    collaborators.readerAlone = heldMachine() == platform::smc::MachineBackend::powerSupplyClass;
    return collaborators;
}

// The insight pages read the battery's registry entry themselves, save the history where the
// desktop's save dialog (its portal's file chooser where there is one) says, and open the desktop's
// notification settings.
InsightPages::Platform insightPlatform(platform::workspace::DesktopWorkspace& workspace) {
    return {[registry = std::make_shared<platform::power::MachineBatteryRegistry>()] {
                return HardwareBatteryInfo::read(*registry);
            },
            [](const QString& title, const QString& proposedName) -> std::optional<QString> {
                const QString folder = historyExport::saveFolder(
                    QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath());
                const QString path = QFileDialog::getSaveFileName(nullptr, title, QDir(folder).filePath(proposedName),
                                                                  QObject::tr("Comma-separated text (*.csv)"));
                return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
            },
            [&workspace] { return workspace.openSettings(platform::workspace::SettingsPane::Notifications); }};
}

// The battery's reader on the machine the service holds: a laptop's battery through the kernel's
// power-supply class, else the simulated Mac's, so that the application never reads a machine the
// service does not.
std::unique_ptr<BatteryHardwareService> machineBatteryReader() {
    if (heldMachine() != platform::smc::MachineBackend::powerSupplyClass)
        return std::make_unique<BatteryHardwareService>();
    const auto supplies = std::make_shared<platform::power::PowerSupplySources>();
    return std::make_unique<BatteryHardwareService>(supplies, supplies, nullptr, platform::Scheduler::shared(),
                                                    nullptr);
}

// Everything the views read: the one model of the application with its service client and battery
// reader, the panel's and the dashboard's page models bound to it, and the user's other Macs.
class AppModels {
public:
    AppModels(QApplication& app, AppLaunch& launch, const std::shared_ptr<platform::FilePreferences>& preferences,
              SignatureCheck& signature, const Options& options);

    // The cloud manager and the nearby transports, made on first use.
    SyncServices& syncServices();

private:
    // The sign-in's answer: handed over by a later copy that the browser started, or given to this
    // one when the browser started it.
    void openAddresses(const QStringList& addresses);
    void connectLaunch(QApplication& app, AppLaunch& launch);

    std::shared_ptr<platform::FilePreferences> preferences_;
    SignatureCheck& signature_;
    const Options& options_;

public:
    const platform::machine::MachineSystemInfo systemInfo;
    AppScene scene;
    InstallationViewModel installationView;

    // The user's other Macs: the cloud manager and the nearby transports, fed and read through the
    // model's fleet hook, made once the signature check begun after the panel's first frame has
    // answered, or when something needs them first; declared before the model, so that they are
    // taken down after it.
    const std::shared_ptr<CloudFleetLink> fleetLink = std::make_shared<CloudFleetLink>(platform::Scheduler::shared());
    std::unique_ptr<SyncServices> sync;

    BatteryModelCollaborators collaborators;
    std::unique_ptr<BatteryHardwareService> reader = machineBatteryReader();
    BatteryHardwareService& batteryReader = *reader;
    std::unique_ptr<XPCClient> client = std::make_unique<XPCClient>();
    XPCClient& serviceClient = *client;
    BatteryModel model{std::move(client), std::move(reader), std::move(collaborators)};
    MenuBarPanelModel panelModel;
    ModelPanelBinding binding{model, panelModel};

    DashboardModel dashboardModel;
    DashboardBinding dashboardBinding;
    SettingsPageModel settingsModel;
    SettingsBinding settingsBinding;
    InsightPages insightPages;
    AutomationPageModel automationModel;
    AutomationBinding automationBinding{model, automationModel};
    CalibrationPageModel calibrationModel;
    CalibrationBinding calibrationBinding;
    SchedulePageModel scheduleModel;
    ScheduleBinding scheduleBinding{model, scheduleModel};
    AccountPageModel accountModel{openInDesktop};
    std::unique_ptr<AccountBinding> accountBinding;
    FleetGridModel fleetGridModel;
    EcosystemPageModel ecosystemModel{accountModel, fleetGridModel};
    std::unique_ptr<EcosystemBinding> ecosystemBinding;
    DashboardPagesOnScreen pagesOnScreen;
};

AppModels::AppModels(QApplication& app, AppLaunch& launch,
                     const std::shared_ptr<platform::FilePreferences>& preferences, SignatureCheck& signature,
                     const Options& options)
    : preferences_(preferences), signature_(signature), options_(options),
      scene(*preferences, systemInfo, launch.installation, batterySettingsOpener(launch.workspace)),
      installationView(launch.installation, launch.workspace),
      collaborators(modelCollaborators(preferences, fleetLink)), dashboardModel(*preferences, openInDesktop),
      dashboardBinding(launch.updates, dashboardModel),
      settingsBinding(model, &launch.updates, &launch.launchAtLogin, openInDesktop, settingsModel),
      insightPages(model, *preferences, insightPlatform(launch.workspace), platform::Scheduler::shared()),
      calibrationBinding(model, &launch.installation, calibrationModel),
      // Another Mac's limit goes through the model's one entry for it, which checks the limit and
      // sends it as a remote command (nearby peers first, then the Mac's record).
      fleetGridModel(
          {[this](const QString& deviceID, const std::optional<QString>& group, FleetGridModel::Answer answer) {
               syncServices().cloud().fleet().saveFleetGroup(deviceID, group, std::move(answer));
           },
           [this](const QString& deviceID, double limit, FleetGridModel::Answer answer) {
               model.setRemoteChargeLimit(deviceID, limit, std::move(answer));
           }}),
      // A page's inputs are worked out while it is on screen, and brought up to date when it shows:
      // with the dashboard closed a reading feeds the panel alone.
      pagesOnScreen(dashboardModel, {{DashboardPage::overview, insightPages.overview()},
                                     {DashboardPage::health, insightPages.health()},
                                     {DashboardPage::thermal, insightPages.thermal()},
                                     {DashboardPage::powerFlow, insightPages.powerFlow()},
                                     {DashboardPage::notifications, insightPages.notifications()},
                                     {DashboardPage::settings, &settingsModel},
                                     {DashboardPage::automation, &automationModel},
                                     {DashboardPage::calibration, &calibrationModel},
                                     {DashboardPage::scheduler, &scheduleModel},
                                     {DashboardPage::ecosystem, &ecosystemModel},
                                     {DashboardPage::ecosystem, &fleetGridModel}}) {
    // A laptop may have been started without its battery (its reader, alone, then reads nothing
    // until one appears), and its thermal state is its zones' or hardware monitors', if it has any.
    const bool laptop = heldMachine() == platform::smc::MachineBackend::powerSupplyClass;
    model.live()->setHasBattery(!laptop || !platform::smc::publishedWithoutBattery());
    model.live()->setHasThermalSensor(!laptop || platform::thermal::ThermalZoneState().hasSensor());
    connectLaunch(app, launch);
}

void AppModels::connectLaunch(QApplication& app, AppLaunch& launch) {
    QObject::connect(&launch.delegate, &AppDelegate::addressesOpened, &app,
                     [this](const QStringList& addresses) { openAddresses(addresses); });
    // An address too long to hand over may have been the sign-in's answer: a sign-in that waits
    // for one says so rather than waiting on.
    QObject::connect(&launch.delegate, &AppDelegate::addressesTooLong, &app,
                     [this] { syncServices().auth().callbackNotHandedOver(); });
    // A service installed just now answers at once: the application connects without waiting out
    // the back-off that grew while approval was pending.
    InstallationManager& installation = launch.installation;
    QObject::connect(
        &installation, &InstallationManager::changed, &app,
        [&installation, client = &serviceClient, wasInstalled = installation.isInstallationCompleted()]() mutable {
            if (installation.isInstallationCompleted() && !wasInstalled)
                client->reconnectNow();
            wasInstalled = installation.isInstallationCompleted();
        });
}

void AppModels::openAddresses(const QStringList& addresses) {
    for (const QString& address : addresses) {
        const QUrl url(address);
        if (url.scheme() == QLatin1String(kAccountScheme))
            syncServices().auth().handleCallbackURL(url);
    }
}

SyncServices& AppModels::syncServices() {
    if (!sync) {
        sync = std::make_unique<SyncServices>(
            SyncServices::Collaborators{preferences_, fleetLink, [this] { return signature_.entitlements(); },
                                        QUrl(QStringLiteral(BRX_MAKER_URL "/callback"))},
            model);
        accountBinding = std::make_unique<AccountBinding>(sync->auth(), accountModel);
        ecosystemBinding = std::make_unique<EcosystemBinding>(
            model, sync->auth(), sync->cloud(), platform::hostDisplayName().value_or(QStringLiteral("This Mac")),
            ecosystemModel, fleetGridModel);
        openAddresses(options_.openedAddresses);
    }
    return *sync;
}

// The engine of the views, and the relief that gives a page's objects back.
struct AppEngine {
    AppEngine(QApplication& app, DashboardModel& dashboardModel) {
        // The module's views live in several folders; through its qmldir each finds the others.
        engine.addImportPath(QStringLiteral("qrc:/"));
        QObject::connect(
            &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
            Qt::QueuedConnection);
        relief.followPages(dashboardModel);
    }

    QQmlApplicationEngine engine;
    // A page left gives its objects and types back a moment later, and so does the dashboard once it
    // has opened or closed.
    MemoryRelief relief{engine, {}};
};

// The panel's window, loaded once the fonts are read; nothing when it could not be made.
QQuickWindow* loadPanel(QQmlApplicationEngine& engine, AppModels& models, std::future<void>& fontsRead) {
    engine.setInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&models.panelModel)}});
    fontsRead.get();
    engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/MenuBarPanelWindow.qml")));
    if (engine.rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow*>(engine.rootObjects().constLast());
}

// Shows the panel, prints the time to its first frame and quits.
int reportPanelFirstFrame(QApplication& app, QQuickWindow& panelWindow, const QElapsedTimer& sinceStart) {
    // Once: frames drawn before the loop gets to quit must not report again.
    QObject::connect(
        &panelWindow, &QQuickWindow::frameSwapped, &app,
        [&sinceStart] {
            std::printf("first-frame-ms %lld\n", static_cast<long long>(sinceStart.elapsed()));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        },
        Qt::SingleShotConnection);
    panelWindow.show();
    return app.exec();
}

// The dashboard's window and the views' models.
void offerModelsToViews(QQmlApplicationEngine& engine, AppModels& models) {
    engine.setInitialProperties(
        {{QStringLiteral("scene"), QVariant::fromValue(&models.scene)},
         {QStringLiteral("installation"), QVariant::fromValue(&models.installationView)},
         {QStringLiteral("dashboardModel"), QVariant::fromValue(&models.dashboardModel)},
         {QStringLiteral("pageModels"),
          QVariantMap{{QStringLiteral("Settings"), QVariant::fromValue(&models.settingsModel)},
                      {QStringLiteral("Automation"), QVariant::fromValue(&models.automationModel)},
                      {QStringLiteral("Calibration"), QVariant::fromValue(&models.calibrationModel)},
                      {QStringLiteral("Scheduler"), QVariant::fromValue(&models.scheduleModel)},
                      {QStringLiteral("Ecosystem"), QVariant::fromValue(&models.ecosystemModel)}}},
         {QStringLiteral("insightPages"), QVariant::fromValue(&models.insightPages)}});
}

// The panel in the tray where there is one; without one, a window of its own.
class TrayPanel {
public:
    TrayPanel(QApplication& app, QQuickWindow* panelWindow, MenuBarPanelModel& panelModel, const Options& options)
        : tray_(platform::tray::makeSystemTrayIcon()), useTray_(!options.panelWindow && tray_->isAvailable()),
          panel_(panelWindow,
                 useTray_ ? platform::tray::PopupPanel::Mode::Popup : platform::tray::PopupPanel::Mode::Window) {
        // With a tray icon, closing the windows leaves the program running in the tray; without one
        // nothing would be left on screen to come back through, so closing the last window quits.
        QApplication::setQuitOnLastWindowClosed(!useTray_);
        if (!useTray_) {
            if (!options.panelWindow)
                appLog().info(QStringLiteral("No system tray here yet; the panel opens as a window and moves into the "
                                             "tray when one comes up (see --panel-window)"));
            panel_.open();
        }
        QObject::connect(tray_.get(), &platform::tray::TrayIcon::activated, &panel_,
                         [this] { panel_.toggle(tray_->geometry()); });
        // The desktop shows the charge and what the battery does there, kept current.
        QObject::connect(&panelModel, &MenuBarPanelModel::trayToolTipChanged, tray_.get(),
                         [this, &panelModel] { tray_->setToolTip(panelModel.trayToolTip()); });
        QObject::connect(&panelModel, &MenuBarPanelModel::closeRequested, &panel_, [this] {
            if (panel_.mode() == platform::tray::PopupPanel::Mode::Popup)
                panel_.close();
        });
        QObject::connect(&panelModel, &MenuBarPanelModel::quitRequested, &app, [] { QCoreApplication::quit(); });
    }

    // The panel lives in the tray where there is one; an application started before the desktop's
    // tray (an autostart entry at login) moves there when the tray comes up.
    void settle(QApplication& app, MenuBarPanelModel& panelModel, std::function<void()> showDashboard,
                const Options& options) {
        showDashboard_ = std::move(showDashboard);
        if (useTray_) {
            moveIntoTray(panelModel);
        } else if (!options.panelWindow) {
            // A tray that comes up is announced once by each way of watching for it (its D-Bus service
            // and the X selection): the panel moves, and says so, once.
            QObject::connect(tray_.get(), &platform::tray::TrayIcon::appeared, &app, [this, &panelModel] {
                if (inTray_)
                    return;
                appLog().info(QStringLiteral("A system tray came up; the panel moves into it"));
                moveIntoTray(panelModel);
            });
        }
    }

private:
    void moveIntoTray(MenuBarPanelModel& panelModel) {
        if (inTray_)
            return;
        inTray_ = true;
        tray_->setContextMenu({{QObject::tr("Open Panel"), [this] { panel_.open(tray_->geometry()); }},
                               {QObject::tr("Open Dashboard"), showDashboard_},
                               {QObject::tr("Quit Brenmoralix"), [] { QCoreApplication::quit(); }}});
        tray_->show(QIcon(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg")), panelModel.trayToolTip());
        // Before the window closes into the tray: it is then no last window whose closing quits.
        QApplication::setQuitOnLastWindowClosed(false);
        panel_.becomePopup();
    }

    std::unique_ptr<platform::tray::TrayIcon> tray_;
    const bool useTray_;
    platform::tray::PopupPanel panel_;
    std::function<void()> showDashboard_;
    bool inTray_ = false;
};

// The dashboard window is built when it is first asked for: a user who lives in the tray never pays
// for it. Closed, it is deleted with all it holds, and the next request builds it again where it was.
class DashboardWindow {
public:
    DashboardWindow(QQmlApplicationEngine& engine, AppModels& models, WindowsOnScreen& onScreen, MemoryRelief& relief)
        : onDemand_(
              [&engine, &models]() -> QWindow* {
                  // Its account and fleet pages read the sync, which is made first if it is not yet.
                  models.syncServices();
                  const qsizetype built = engine.rootObjects().size();
                  engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
                  return engine.rootObjects().size() > built
                             ? qobject_cast<QQuickWindow*>(engine.rootObjects().constLast())
                             : nullptr;
              },
              [&onScreen, &relief](QWindow& window) {
                  onScreen.setDashboard(window);
                  relief.followWindow(window);
              }) {}

    QQuickWindow* window() { return qobject_cast<QQuickWindow*>(onDemand_.window()); }

    // The one dashboard window, brought forward (shown again when it was closed).
    void show() {
        if (QQuickWindow* shown = window()) {
            shown->show();
            shown->raise();
            shown->requestActivate();
        }
    }

private:
    WindowOnDemand onDemand_;
};

void bringDashboardForwardOnRequest(QQmlApplicationEngine& engine, AppDelegate& delegate, MenuBarPanelModel& panelModel,
                                    const std::function<void()>& showDashboard) {
    // A second copy that started brings this one's window forward.
    QObject::connect(&delegate, &AppDelegate::activationRequested, &engine, showDashboard);
    // The panel's "Launch Dashboard →" and "Dashboard Settings...".
    QObject::connect(&panelModel, &MenuBarPanelModel::dashboardRequested, &engine, showDashboard);
}

// Until the service is installed the dashboard is built at once, as it then comes forward by itself
// with the installation; asked to, it opens and the time to its first frame is printed.
void openDashboardAtStart(QApplication& app, DashboardWindow& dashboard, const InstallationManager& installation,
                          const QElapsedTimer& sinceStart, const Options& options) {
    if (options.exitAfterMainWindowFrame) {
        if (QQuickWindow* window = dashboard.window()) {
            QObject::connect(
                window, &QQuickWindow::frameSwapped, &app,
                [&sinceStart, &installation] {
                    std::printf("main-window-first-frame-ms %lld %s\n", static_cast<long long>(sinceStart.elapsed()),
                                installation.isInstallationCompleted() ? "dashboard" : "installation");
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                },
                Qt::SingleShotConnection);
            window->show();
        }
    } else if (!installation.isInstallationCompleted()) {
        dashboard.window();
    }
}

// The sync starts once the bundle's signature check has answered, for the cloud manager waits for
// it, and the check once the panel has drawn its first frame: it reads and hashes the whole bundle,
// which the panel does not need, and would slow the panel's start. A panel that does not open at
// start (it lives in the tray) holds nothing back, and one the desktop does not draw holds it back a
// second at most.
void startSyncAfterSignature(QApplication& app, SignatureCheck& signature, QQuickWindow& panelWindow,
                             AppModels& models) {
    QObject::connect(&signature, &SignatureCheck::finished, &app, [&models] { models.syncServices(); });
    const auto checkSignature = [&signature] { signature.start(); };
    if (panelWindow.isVisible()) {
        QObject::connect(&panelWindow, &QQuickWindow::frameSwapped, &app, checkSignature,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        QTimer::singleShot(std::chrono::seconds(1), &app, checkSignature);
    } else {
        QTimer::singleShot(0, &app, checkSignature);
    }
}

} // namespace

int appMain(int argc, char** argv) {
    const QElapsedTimer sinceStart = prepareProcess();
    QApplication app(argc, argv);
    nameApplication();
    // The history store the model's samples go to is taken down after everything that records into
    // it, before the application object: the last sample it kept is on disk when the program ends.
    const AnalyticsStore::SharedLifetime historyLifetime;
    const Options options = parseOptions(app);
    std::future<void> fontsRead = readFontsAside();
    // The program's entitlements come from its bundle's signature, checked once the panel has drawn,
    // or when the cloud manager needs them sooner.
    SignatureCheck signature([program = QCoreApplication::applicationFilePath()] {
        return platform::identity::currentEntitlements(program);
    });
    // Notices go to the desktop's notification server of the user's session.
    platform::notifications::NotificationCenter::setCurrent(&platform::notifications::desktopNotificationCenter());
    platform::TerminationSignals terminationSignals;
    quitOnTermination(app, terminationSignals);
    // The application's own preferences domain, one object for everything in the process that keeps
    // a value in it (a domain has one owner per process).
    const auto preferences = std::make_shared<platform::FilePreferences>(
        platform::paths::Domain::User, QString(platform::preferenceDomains::application));
    const DesktopAppearance appearance(app, *preferences);

    AppLaunch launch(*preferences);
    if (!options.exitAfterFirstFrame && !launch.delegate.applicationDidFinishLaunching(options.openedAddresses)) {
        appLog().info(QStringLiteral("Brenmoralix is already running; it was brought forward"));
        return 0;
    }
    AppModels models(app, launch, preferences, signature, options);

    // Made after every model the views read, so that at quit the engine takes its windows down
    // first: a view that outlived its model would evaluate its bindings against null.
    AppEngine views(app, models.dashboardModel);
    QQmlApplicationEngine& engine = views.engine;
    QQuickWindow* panelWindow = loadPanel(engine, models, fontsRead);
    if (!panelWindow)
        return 1;
    if (options.exitAfterFirstFrame)
        return reportPanelFirstFrame(app, *panelWindow, sinceStart);

    TrayPanel panel(app, panelWindow, models.panelModel, options);
    offerModelsToViews(engine, models);
    // The reader's 10 s poll and macOS's own limit feed only what is on screen; closed, the
    // readings come from the machine's change notices and the service's pushes alone.
    WindowsOnScreen onScreen(*panelWindow, {[&models](bool shown) { models.batteryReader.setPolling(shown); },
                                            [&models](bool shown) { models.model.setNativeLimitShown(shown); }});
    DashboardWindow dashboard(engine, models, onScreen, views.relief);
    const auto showDashboard = [&dashboard] { dashboard.show(); };
    bringDashboardForwardOnRequest(engine, launch.delegate, models.panelModel, showDashboard);
    panel.settle(app, models.panelModel, showDashboard, options);
    openDashboardAtStart(app, dashboard, launch.installation, sinceStart, options);
    startSyncAfterSignature(app, signature, *panelWindow, models);

    appLog().info(QStringLiteral("Brenmoralix started"));
    return app.exec();
}
