/*
 * Links in the static QML plugin, then hands over to appMain().
 */
#include "Brenmoralix/shell/App.h"

#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

int main(int argc, char** argv) {
    return appMain(argc, argv);
}
