/*
 * Points BRX_ROOT at a fresh temporary folder for the object's life, then restores the earlier
 * value or its absence, so nested roots have to end in reverse order of their creation.
 */
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QtGlobal>

namespace testsupport {

TestRoot::TestRoot() : dir_(QDir::tempPath() + QStringLiteral("/brx-test-XXXXXX")) {
    hadPrevious_ = qEnvironmentVariableIsSet("BRX_ROOT");
    previous_ = qgetenv("BRX_ROOT");
    qputenv("BRX_ROOT", dir_.path().toUtf8());
}

TestRoot::~TestRoot() {
    if (hadPrevious_)
        qputenv("BRX_ROOT", previous_);
    else
        qunsetenv("BRX_ROOT");
}

QString buildDir() {
    const QByteArray dir = qgetenv("BRX_BUILD_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromUtf8(dir);
}

} // namespace testsupport
