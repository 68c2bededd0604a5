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
#include "platform/prefs/FilePreferences.h"
#include "platform/privacy/PrivacyAccess.h"
#include "platform/process/SystemProcessRunner.h"
#include "platform/servicemanagement/ServiceManagerFactory.h"
#include "platform/signals/TerminationSignals.h"
#include "platform/symbols/SymbolTable.h"
#include "platform/sysinfo/HostName.h"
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

} // namespace

int appMain(int argc, char** argv) {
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

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brenmoralix"));
    QApplication::setOrganizationDomain(QStringLiteral("brenmoralix.app"));
    // The history store the model's samples go to is taken down after everything that records into
    // it, before the application object: the last sample it kept is on disk when the program ends.
    const AnalyticsStore::SharedLifetime historyLifetime;
    const Options options = parseOptions(app);
    // The font database is read on a thread of its own while the services, the models and the engine
    // are made: listing the installed fonts through fontconfig and adding the symbol font take a few
    // milliseconds the main thread need not wait for (the database is thread-safe). The panel's load
    // waits for it below, so that the symbol font is in the database before any window exists: a font
    // added later empties the font cache and has every window drop and build again, at its next
    // frame, each font its text was laid out with.
    std::future<void> fontsRead = std::async(std::launch::async, [] { platform::symbols::fontFamily(); });
    // The program's entitlements come from its bundle's signature, checked once the panel has drawn
    // (below), or when the cloud manager needs them sooner.
    SignatureCheck signature([program = QCoreApplication::applicationFilePath()] {
        return platform::identity::currentEntitlements(program);
    });
    // Notices go to the desktop's notification server of the user's session.
    platform::notifications::NotificationCenter::setCurrent(&platform::notifications::desktopNotificationCenter());

    platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [](int signalNumber) {
                         appLog().info(QStringLiteral("Received signal %1, quitting").arg(signalNumber));
                         QCoreApplication::exit(0);
                     });

    // The application's own preferences domain, one object for everything in the process that keeps
    // a value in it (a domain has one owner per process).
    const auto preferences = std::make_shared<platform::FilePreferences>(
        platform::paths::Domain::User, QString(platform::preferenceDomains::application));
    // The desktop's colour scheme for the automatic appearance: the XDG portal's setting where the
    // desktop publishes one, followed while running; else what GTK_THEME or the platform's palette
    // said at start (read before the theme hands the controls a palette of its own).
    const std::optional<bool> startupScheme = desktopPrefersDark();
    KXTheme& theme = KXTheme::instance();
    platform::appearance::DesktopColorScheme desktopScheme;
    const auto followDesktop = [&theme, &desktopScheme, startupScheme] {
        const std::optional<bool> published = desktopScheme.prefersDark();
        theme.setDesktopPrefersDark(published ? published : startupScheme);
    };
    followDesktop();
    QObject::connect(&desktopScheme, &platform::appearance::DesktopColorScheme::changed, &app, followDesktop);
    theme.usePreferences(preferences.get());

    // The service's installation, the login agent and the launch sequence.
    platform::SystemProcessRunner runner;
    const InstalledBundle bundle = InstalledBundle::current();
    // The version the About card shows: the bundle's own, else the one this program was built as.
    QApplication::setApplicationVersion(bundle.version.isEmpty() ? QStringLiteral(BRX_APP_VERSION) : bundle.version);
    appLog().info(QStringLiteral("Brenmoralix version %1").arg(QApplication::applicationVersion()));
    const std::unique_ptr<platform::servicemanagement::ServiceManager> services =
        platform::servicemanagement::makeServiceManager(runner, bundle.path);
    platform::privacy::GrantedPrivacyAccess privacy;
    platform::workspace::DesktopWorkspace workspace;
    LaunchAtLoginManager launchAtLogin(*services, *preferences);
    // The toggle reads it with every state the service pushes: read once, and again on a change.
    launchAtLogin.watchForChanges(std::make_unique<platform::SystemFolderWatch>());
    InstallationManager installation(
        {platform::Scheduler::shared(), *services, runner, *preferences, privacy, launchAtLogin}, bundle);
    UpdateChecker updates(UpdateChecker::Configuration::fromBuild(), *preferences, PinnedURLSession::shared(),
                          platform::notifications::NotificationCenter::current(), platform::Scheduler::shared());
    UpdateCheckerHook updateHook(updates, UpdateChecker::Configuration::fromBuild().trustedHost);
    platform::SingleInstance instance(QString(platform::preferenceDomains::application));
    AppDelegate delegate({platform::notifications::NotificationCenter::current(), *services, *preferences, instance,
                          workspace, installation, launchAtLogin, updateHook});
    if (!options.exitAfterFirstFrame && !delegate.applicationDidFinishLaunching(options.openedAddresses)) {
        appLog().info(QStringLiteral("Brenmoralix is already running; it was brought forward"));
        return 0;
    }

    const platform::machine::MachineSystemInfo systemInfo;
    // The tip that asks the user to raise the system's own limit opens the desktop's power settings
    // where the desktop has them, and offers no button where it has none.
    std::function<void()> openBatterySettings;
    if (workspace.canOpenSettings(platform::workspace::SettingsPane::Battery))
        openBatterySettings = [&workspace] { workspace.openSettings(platform::workspace::SettingsPane::Battery); };
    AppScene scene(*preferences, systemInfo, installation, openBatterySettings);
    InstallationViewModel installationView(installation, workspace);

    // The user's other Macs: the cloud manager and the nearby transports, fed and read through the
    // model's fleet hook, made once the signature check begun after the panel's first frame has
    // answered (below), or when something needs them first; declared here, before the model, so
    // that they are taken down after it as before.
    const auto fleetLink = std::make_shared<CloudFleetLink>(platform::Scheduler::shared());
    std::unique_ptr<SyncServices> sync;
    std::function<SyncServices&()> syncServices;
    // The sign-in's answer: handed over by a later copy that the browser started, or given to this
    // one when the browser started it.
    const auto openAddresses = [&syncServices](const QStringList& addresses) {
        for (const QString& address : addresses) {
            const QUrl url(address);
            if (url.scheme() == QLatin1String(kAccountScheme))
                syncServices().auth().handleCallbackURL(url);
        }
    };
    QObject::connect(&delegate, &AppDelegate::addressesOpened, &app, openAddresses);
    // An address too long to hand over may have been the sign-in's answer: a sign-in that waits
    // for one says so rather than waiting on.
    QObject::connect(&delegate, &AppDelegate::addressesTooLong, &app,
                     [&syncServices] { syncServices().auth().callbackNotHandedOver(); });

    // The one model of the application, with its service client, battery reader and stored values.
    BatteryModelCollaborators collaborators;
    collaborators.preferences = preferences;
    collaborators.fleet = fleetLink;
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
    auto reader = std::make_unique<BatteryHardwareService>();
    BatteryHardwareService& batteryReader = *reader;
    auto client = std::make_unique<XPCClient>();
    XPCClient& serviceClient = *client;
    BatteryModel model(std::move(client), std::move(reader), std::move(collaborators));
    // A service installed just now answers at once: the application connects without waiting out
    // the back-off that grew while approval was pending.
    QObject::connect(&installation, &InstallationManager::changed, &app,
                     [&installation, &serviceClient, wasInstalled = installation.isInstallationCompleted()]() mutable {
                         if (installation.isInstallationCompleted() && !wasInstalled)
                             serviceClient.reconnectNow();
                         wasInstalled = installation.isInstallationCompleted();
                     });
    MenuBarPanelModel panelModel;
    ModelPanelBinding binding(model, panelModel);

    const auto openURL = [](const QUrl& url) {
        if (!QDesktopServices::openUrl(url))
            appLog().error(QStringLiteral("Nothing here opens %1").arg(url.toString()));
    };
    DashboardModel dashboardModel(*preferences, openURL);
    DashboardBinding dashboardBinding(updates, dashboardModel);
    SettingsPageModel settingsModel;
    SettingsBinding settingsBinding(model, &updates, &launchAtLogin, openURL, settingsModel);
    // The insight pages read the battery's registry entry themselves, save the history where the
    // desktop's save dialog (its portal's file chooser where there is one) says, and open the
    // desktop's notification settings.
    InsightPages insightPages(
        model, *preferences,
        {[registry = std::make_shared<platform::power::MachineBatteryRegistry>()] {
             return HardwareBatteryInfo::read(*registry);
         },
         [](const QString& title, const QString& proposedName) -> std::optional<QString> {
             const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
             const QString path = QFileDialog::getSaveFileName(nullptr, title, QDir(folder).filePath(proposedName),
                                                               QObject::tr("Comma-separated text (*.csv)"));
             return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
         },
         [&workspace] { return workspace.openSettings(platform::workspace::SettingsPane::Notifications); }},
        platform::Scheduler::shared());
    AutomationPageModel automationModel;
    AutomationBinding automationBinding(model, automationModel);
    CalibrationPageModel calibrationModel;
    CalibrationBinding calibrationBinding(model, &installation, calibrationModel);
    SchedulePageModel scheduleModel;
    ScheduleBinding scheduleBinding(model, scheduleModel);
    AccountPageModel accountModel(openURL);
    std::unique_ptr<AccountBinding> accountBinding;
    // Another Mac's limit goes through the model's one entry for it, which checks the limit and
    // sends it as a remote command (nearby peers first, then the Mac's record).
    FleetGridModel fleetGridModel(
        {[&syncServices](const QString& deviceID, const std::optional<QString>& group, FleetGridModel::Answer answer) {
             syncServices().cloud().saveFleetGroup(deviceID, group, std::move(answer));
         },
         [&model](const QString& deviceID, double limit, FleetGridModel::Answer answer) {
             model.setRemoteChargeLimit(deviceID, limit, std::move(answer));
         }});
    EcosystemPageModel ecosystemModel(accountModel, fleetGridModel);
    std::unique_ptr<EcosystemBinding> ecosystemBinding;
    // A page's inputs are worked out while it is on screen, and brought up to date when it shows:
    // with the dashboard closed a reading feeds the panel alone.
    DashboardPagesOnScreen pagesOnScreen(dashboardModel, {{DashboardPage::overview, insightPages.overview()},
                                                          {DashboardPage::health, insightPages.health()},
                                                          {DashboardPage::thermal, insightPages.thermal()},
                                                          {DashboardPage::powerFlow, insightPages.powerFlow()},
                                                          {DashboardPage::notifications, insightPages.notifications()},
                                                          {DashboardPage::settings, &settingsModel},
                                                          {DashboardPage::automation, &automationModel},
                                                          {DashboardPage::calibration, &calibrationModel},
                                                          {DashboardPage::scheduler, &scheduleModel},
                                                          {DashboardPage::ecosystem, &ecosystemModel},
                                                          {DashboardPage::ecosystem, &fleetGridModel}});
    syncServices = [&]() -> SyncServices& {
        if (!sync) {
            sync = std::make_unique<SyncServices>(
                SyncServices::Collaborators{preferences, fleetLink, [&signature] { return signature.entitlements(); },
                                            QUrl(QStringLiteral(BRX_MAKER_URL "/callback"))},
                model);
            accountBinding = std::make_unique<AccountBinding>(sync->auth(), accountModel);
            ecosystemBinding = std::make_unique<EcosystemBinding>(
                model, sync->auth(), sync->cloud(), platform::hostDisplayName().value_or(QStringLiteral("This Mac")),
                ecosystemModel, fleetGridModel);
            openAddresses(options.openedAddresses);
        }
        return *sync;
    };

    // Declared after every model the views read, so that at quit the engine takes its windows down
    // first: a view that outlived its model would evaluate its bindings against null.
    QQmlApplicationEngine engine;
    // The module's views live in several folders; through its qmldir each finds the others.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    // A page left gives its objects and types back a moment later, and so does the dashboard once it
    // has opened or closed.
    MemoryRelief relief(engine, {});
    relief.followPages(dashboardModel);
    engine.setInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&panelModel)}});
    fontsRead.get();
    engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/MenuBarPanelWindow.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* panelWindow = qobject_cast<QQuickWindow*>(engine.rootObjects().constLast());

    if (options.exitAfterFirstFrame) {
        // Once: frames drawn before the loop gets to quit must not report again.
        QObject::connect(
            panelWindow, &QQuickWindow::frameSwapped, &app,
            [&sinceStart] {
                std::printf("first-frame-ms %lld\n", static_cast<long long>(sinceStart.elapsed()));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            },
            Qt::SingleShotConnection);
        panelWindow->show();
        return app.exec();
    }

    std::unique_ptr<platform::tray::TrayIcon> tray = platform::tray::makeSystemTrayIcon();
    const bool useTray = !options.panelWindow && tray->isAvailable();
    // With a tray icon, closing the windows leaves the program running in the tray; without one
    // nothing would be left on screen to come back through, so closing the last window quits.
    QApplication::setQuitOnLastWindowClosed(!useTray);
    platform::tray::PopupPanel panel(panelWindow, useTray ? platform::tray::PopupPanel::Mode::Popup
                                                          : platform::tray::PopupPanel::Mode::Window);
    if (!useTray) {
        if (!options.panelWindow)
            appLog().info(QStringLiteral("No system tray here yet; the panel opens as a window and moves into the "
                                         "tray when one comes up (see --panel-window)"));
        panel.open();
    }
    QObject::connect(tray.get(), &platform::tray::TrayIcon::activated, &panel,
                     [&panel, &tray] { panel.toggle(tray->geometry()); });
    // The desktop shows the charge and what the battery does there, kept current.
    QObject::connect(&panelModel, &MenuBarPanelModel::trayToolTipChanged, tray.get(),
                     [&panelModel, &tray] { tray->setToolTip(panelModel.trayToolTip()); });
    QObject::connect(&panelModel, &MenuBarPanelModel::closeRequested, &panel, [&panel] {
        if (panel.mode() == platform::tray::PopupPanel::Mode::Popup)
            panel.close();
    });

    QObject::connect(&panelModel, &MenuBarPanelModel::quitRequested, &app, [] { QCoreApplication::quit(); });

    engine.setInitialProperties({{QStringLiteral("scene"), QVariant::fromValue(&scene)},
                                 {QStringLiteral("installation"), QVariant::fromValue(&installationView)},
                                 {QStringLiteral("dashboardModel"), QVariant::fromValue(&dashboardModel)},
                                 {QStringLiteral("pageModels"),
                                  QVariantMap{{QStringLiteral("Settings"), QVariant::fromValue(&settingsModel)},
                                              {QStringLiteral("Automation"), QVariant::fromValue(&automationModel)},
                                              {QStringLiteral("Calibration"), QVariant::fromValue(&calibrationModel)},
                                              {QStringLiteral("Scheduler"), QVariant::fromValue(&scheduleModel)},
                                              {QStringLiteral("Ecosystem"), QVariant::fromValue(&ecosystemModel)}}},
                                 {QStringLiteral("insightPages"), QVariant::fromValue(&insightPages)}});

    // The reader's 10 s poll and macOS's own limit feed only what is on screen; closed, the
    // readings come from the machine's change notices and the service's pushes alone.
    WindowsOnScreen onScreen(*panelWindow, {[&batteryReader](bool shown) { batteryReader.setPolling(shown); },
                                            [&model](bool shown) { model.setNativeLimitShown(shown); }});

    // The dashboard window is built when it is first asked for: a user who lives in the tray never
    // pays for it. Until the service is installed it is built at once, as it then comes forward by
    // itself with the installation. Closed, it is deleted with all it holds, and the next request
    // builds it again where it was.
    WindowOnDemand dashboardOnDemand(
        [&engine, &syncServices]() -> QWindow* {
            // Its account and fleet pages read the sync, which is made first if it is not yet.
            syncServices();
            const qsizetype built = engine.rootObjects().size();
            engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
            return engine.rootObjects().size() > built ? qobject_cast<QQuickWindow*>(engine.rootObjects().constLast())
                                                       : nullptr;
        },
        [&onScreen, &relief](QWindow& window) {
            onScreen.setDashboard(window);
            relief.followWindow(window);
        });
    const auto dashboardWindow = [&dashboardOnDemand]() -> QQuickWindow* {
        return qobject_cast<QQuickWindow*>(dashboardOnDemand.window());
    };
    // The one dashboard window, brought forward (shown again when it was closed).
    const auto showDashboard = [&dashboardWindow] {
        if (QQuickWindow* window = dashboardWindow()) {
            window->show();
            window->raise();
            window->requestActivate();
        }
    };
    // A second copy that started brings this one's window forward.
    QObject::connect(&delegate, &AppDelegate::activationRequested, &engine, showDashboard);
    // The panel's "Launch Dashboard →" and "Dashboard Settings...".
    QObject::connect(&panelModel, &MenuBarPanelModel::dashboardRequested, &engine, showDashboard);
    // The panel lives in the tray where there is one; an application started before the desktop's
    // tray (an autostart entry at login) moves there when the tray comes up.
    bool inTray = false;
    const auto moveIntoTray = [&] {
        if (inTray)
            return;
        inTray = true;
        tray->setContextMenu({{QObject::tr("Open Panel"), [&panel, &tray] { panel.open(tray->geometry()); }},
                              {QObject::tr("Open Dashboard"), showDashboard},
                              {QObject::tr("Quit Brenmoralix"), [] { QCoreApplication::quit(); }}});
        tray->show(QIcon(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg")), panelModel.trayToolTip());
        // Before the window closes into the tray: it is then no last window whose closing quits.
        QApplication::setQuitOnLastWindowClosed(false);
        panel.becomePopup();
    };
    if (useTray) {
        moveIntoTray();
    } else if (!options.panelWindow) {
        // A tray that comes up is announced once by each way of watching for it (its D-Bus service and
        // the X selection): the panel moves, and says so, once.
        QObject::connect(tray.get(), &platform::tray::TrayIcon::appeared, &app, [&moveIntoTray, &inTray] {
            if (inTray)
                return;
            appLog().info(QStringLiteral("A system tray came up; the panel moves into it"));
            moveIntoTray();
        });
    }
    if (options.exitAfterMainWindowFrame) {
        if (QQuickWindow* window = dashboardWindow()) {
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
        dashboardWindow();
    }

    // The sync starts once the bundle's signature check has answered, for the cloud manager waits
    // for it, and the check once the panel has drawn its first frame: it reads and hashes the whole
    // bundle, which the panel does not need, and would slow the panel's start. A panel that does not
    // open at start (it lives in the tray) holds nothing back, and one the desktop does not draw
    // holds it back a second at most.
    QObject::connect(&signature, &SignatureCheck::finished, &app, [&syncServices] { syncServices(); });
    const auto checkSignature = [&signature] { signature.start(); };
    if (panelWindow->isVisible()) {
        QObject::connect(panelWindow, &QQuickWindow::frameSwapped, &app, checkSignature,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        QTimer::singleShot(std::chrono::seconds(1), &app, checkSignature);
    } else {
        QTimer::singleShot(0, &app, checkSignature);
    }

    appLog().info(QStringLiteral("Brenmoralix started"));
    return app.exec();
}
