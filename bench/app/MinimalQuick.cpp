// The yardstick of the application's start and idle benchmarks: the smallest Qt Quick program that
// shows a window, chosen and drawn the way the application draws (software when offscreen). It
// prints "first-frame-ms N" at its first frame, then keeps running unless asked to quit there.
// With --pulse, the window has the panel's width and a 16 px logo that pulses as the panel's does
// while the battery charges (the same steps at the same pace): the yardstick of the open panel.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const bool exitAfterFirstFrame = argc > 1 && std::strcmp(argv[1], "--exit-after-first-frame") == 0;
    const bool pulse = argc > 1 && std::strcmp(argv[1], "--pulse") == 0;

    QQmlApplicationEngine engine;
    if (pulse)
        engine.loadData("import QtQuick\n"
                        "Window { width: 400; height: 560; visible: true; title: \"Minimal\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"#202428\"\n"
                        "    Rectangle { id: logo; x: 16; y: 16; width: 16; height: 16; radius: 8; color: \"#00a0ff\"\n"
                        "      readonly property var steps: [1.0, 0.82, 0.63, 0.45, 0.63, 0.82]\n"
                        "      property int step: 0\n"
                        "      opacity: steps[step]\n"
                        "      Timer { interval: 200; repeat: true; running: true\n"
                        "        onTriggered: logo.step = (logo.step + 1) % logo.steps.length } }\n"
                        "    Text { anchors.centerIn: parent; text: \"80 %\"; color: \"white\" } } }\n");
    else
        engine.loadData("import QtQuick\n"
                        "Window { width: 320; height: 200; visible: true; title: \"Minimal\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"#202428\"\n"
                        "    Text { anchors.centerIn: parent; text: \"80 %\"; color: \"white\" } } }\n");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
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
