// The floor of the application's idle figures: a Qt event loop with nothing to do.
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return app.exec();
}
