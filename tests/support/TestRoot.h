#pragma once

#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// A temporary folder that every path of the process resolves under (through BRX_ROOT), removed
// when the object goes away. Tests never touch the real home or system folders.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    QString path() const { return dir_.path(); }
    QString filePath(const QString& relative) const { return dir_.filePath(relative); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

// The build folder, for tests that start the real programs.
QString buildDir();

} // namespace testsupport
