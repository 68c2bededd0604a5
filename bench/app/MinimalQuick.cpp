// The yardstick of the application's start, idle and memory benchmarks: the smallest Qt Quick
// program that shows a window, drawn through OpenGL on a display and with Qt Quick's software
// renderer offscreen. It prints "first-frame-ms N" at its first frame, then keeps running unless asked
// to quit there (--exit-after-first-frame).
// With --pulse, the window has the panel's width and a 16 px logo that pulses as the panel's does
// while the battery charges (the same steps at the same pace, taken the same way: a plain timer
// that sets the logo's opacity, with no QML timer or binding): the yardstick of the open panel.
// With --size WIDTHxHEIGHT, the plain window has that size (the dashboard's, 1100x720, for the
// dashboard's memory: a window's buffers grow with its area). With --software, it draws with the
// software renderer on a display too, as the application does.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    bool exitAfterFirstFrame = false;
    bool pulse = false;
    bool software = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    int width = 320;
    int height = 200;
    for (int at = 1; at < argc; ++at) {
        if (std::strcmp(argv[at], "--exit-after-first-frame") == 0)
            exitAfterFirstFrame = true;
        else if (std::strcmp(argv[at], "--pulse") == 0)
            pulse = true;
        else if (std::strcmp(argv[at], "--software") == 0)
            software = true;
        else if (std::strcmp(argv[at], "--size") != 0 || at + 1 == argc ||
                 std::sscanf(argv[++at], "%dx%d", &width, &height) != 2)
            return 2;
    }
    if (software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);

    QQmlApplicationEngine engine;
    if (pulse)
        engine.loadData("import QtQuick\n"
                        "Window { width: 400; height: 560; visible: true; title: \"Minimal\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"#202428\"\n"
                        "    Rectangle { objectName: \"logo\"; x: 16; y: 16; width: 16; height: 16; radius: 8\n"
                        "      color: \"#00a0ff\" }\n"
                        "    Text { anchors.centerIn: parent; text: \"80 %\"; color: \"white\" } } }\n");
    else
        engine.loadData(QStringLiteral("import QtQuick\n"
                                       "Window { width: %1; height: %2; visible: true; title: \"Minimal\"\n"
                                       "  Rectangle { anchors.fill: parent; color: \"#202428\"\n"
                                       "    Text { anchors.centerIn: parent; text: \"80 %\"; color: \"white\" } } }\n")
                            .arg(width)
                            .arg(height)
                            .toUtf8());
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
    QTimer pulseTimer;
    if (pulse) {
        auto* logo = window->findChild<QQuickItem*>(QStringLiteral("logo"));
        if (!logo)
            return 1;
        QObject::connect(&pulseTimer, &QTimer::timeout, logo, [logo, step = 0]() mutable {
            static constexpr double kSteps[] = {1.0, 0.82, 0.63, 0.45, 0.63, 0.82};
            step = (step + 1) % 6;
            logo->setOpacity(kSteps[step]);
        });
        pulseTimer.start(200);
    }
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&sinceStart, exitAfterFirstFrame] {
            std::printf("first-frame-ms %lld\n", static_cast<long long>(sinceStart.elapsed()));
            std::fflush(stdout);
            if (exitAfterFirstFrame)
                QCoreApplication::exit(0);
        },
        Qt::SingleShotConnection);
    return app.exec();
}
