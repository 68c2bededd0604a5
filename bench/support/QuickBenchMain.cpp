#include "bench/support/BenchMain.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

// The benchmarks that draw Qt Quick views run inside a GUI application object, offscreen and with the
// software renderer: a frame costs the same with or without a display and a GPU.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    return benchsupport::runBenchmarks(argc, argv);
}
