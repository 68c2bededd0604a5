#include <QGuiApplication>
#include <gtest/gtest.h>

// Every test binary runs inside a Qt application object, as the programs do. Tests render
// offscreen unless the caller asks for a real display.
int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
