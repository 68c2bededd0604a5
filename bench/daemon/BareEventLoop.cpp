// The yardstick of the service's memory: a QtCore event loop that does nothing, until it is ended.
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return app.exec();
}
