#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <benchmark/benchmark.h>

// The benchmarks that draw Qt Quick views run inside a GUI application object, offscreen and with the
// software renderer: a frame costs the same with or without a display and a GPU.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
