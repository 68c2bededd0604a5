#include "Brenmoralix/shell/App.h"

#include "platform/log/Logger.h"
#include "platform/signals/TerminationSignals.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int appMain(int argc, char** argv) {
    // Without a display the application still runs, drawing offscreen.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY") &&
        !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Brenmoralix"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("brenmoralix.app"));

    static const platform::Logger log(QStringLiteral("App"));
    platform::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &platform::TerminationSignals::terminationRequested, &app,
                     [](int signalNumber) {
                         log.info(QStringLiteral("Received signal %1, quitting").arg(signalNumber));
                         QCoreApplication::exit(0);
                     });

    QQmlApplicationEngine engine;
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    log.info(QStringLiteral("Brenmoralix started"));
    return app.exec();
}
