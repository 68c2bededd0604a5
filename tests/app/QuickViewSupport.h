#pragma once

#include <QDir>
#include <QQuickItem>
#include <QString>

// What the tests that draw a view share: where its images go and how an item is found.
namespace testsupport {

// The folder the drawn images are saved in, beside the build so CI keeps them.
inline QString artifactsDir() {
    const QString dir = qEnvironmentVariable("BRX_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/test-artifacts");
    QDir().mkpath(dir);
    return dir;
}

// Searches the visual tree: repeated items have no object parent to find them by.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

} // namespace testsupport
