/*
 * Helpers that compare contract bytes with golden files, either directly or through a Python
 * script. The direct comparison can also rewrite the golden file when an environment variable asks
 * for it, while the Python one only passes its path on.
 */
#include "ContractJsonSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

namespace contracttest {

namespace {
QString goldenPath(const QString& name) {
    return QStringLiteral(BRX_CONTRACT_GOLDEN_DIR "/") + name;
}
} // namespace

QByteArray golden(const QString& name) {
    // A failed open is recorded as a test failure but does not stop the caller, which then gets an
    // empty array.
    QFile file(goldenPath(name));
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "cannot read golden file " << name.toStdString();
    return file.readAll();
}

::testing::AssertionResult matchesGolden(const QByteArray& ours, const QString& name) {
    // Only the exact value 1 rewrites the file, and then nothing is compared, so such a run passes
    // whenever the write succeeds.
    if (qEnvironmentVariable("BRX_REGENERATE_CONTRACT") == QStringLiteral("1")) {
        QFile file(goldenPath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ours) != ours.size())
            return ::testing::AssertionFailure() << "cannot write golden file " << name.toStdString();
        return ::testing::AssertionSuccess();
    }
    const QByteArray kept = golden(name);
    if (kept == ours)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << name.toStdString() << " differs from what the tables give; after a deliberate change, write it anew "
           << "with BRX_REGENERATE_CONTRACT=1 and review the diff.\nthe tables give:\n"
           << ours.toStdString() << "\nkept:\n"
           << kept.toStdString();
}

QJsonObject goldenObject(const QString& name) {
    // Text that does not parse as a JSON object yields an empty object here, not an error.
    return QJsonDocument::fromJson(golden(name)).object();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

::testing::AssertionResult pythonReadsSameAsGolden(const QByteArray& ours, const QString& goldenName) {
    // Removed with its contents on return, so the process must be done with it by then.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("ours.json")));
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(ours) != ours.size())
        return ::testing::AssertionFailure() << "cannot write a temporary file";
    // Flushes buffered bytes to disk before Python opens the file by name.
    file.close();

    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(BRX_CONTRACT_JSON_CHECK), file.fileName(), goldenPath(goldenName)});
    // Also false when the interpreter could not be started, so that case gets the same message.
    if (!python.waitForFinished(30000)) {
        python.kill();
        // Killing does not wait for the process to end, so give it up to five seconds to go.
        python.waitForFinished(5000);
        return ::testing::AssertionFailure() << "python3 did not finish";
    }
    // The exit code means something only after a normal exit, so a crash is tested first.
    if (python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return ::testing::AssertionFailure()
               << python.readAllStandardError().toStdString() << "\nours: " << ours.toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace contracttest
