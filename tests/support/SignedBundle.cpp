/*
 * Builds a signed application bundle around a program, and can run the current GoogleTest test
 * again from inside one. The bundle is filled first and signed last, because the signature covers
 * the files that are there when it is made. For a rerun the running test program itself is bundled
 * and started with a filter for the current test, and the child's exit and printed output are
 * turned into the current test's outcome. The signing identity, the signing tool and the
 * application's identifier are fixed at build time by macros.
 */
#include "tests/support/SignedBundle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <iostream>

namespace testsupport {
namespace {

// Returns false so that a bool step can give its reason and leave in one statement; a null `error`
// drops the reason.
bool fail(QString* error, const QString& reason) {
    if (error)
        *error = reason;
    return false;
}

// A short write counts as a failure. The file is closed when `file` leaves scope, so its bytes are
// out of Qt's buffer before the signing tool, another process, reads them.
bool writeFile(const QString& path, const QByteArray& contents, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return fail(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

// The values are escaped because they land in XML: a name "A & B" is written as "A &amp; B". The
// executable's name must match the file in Contents/MacOS.
QByteArray infoPlist(const QString& name, const QString& executableName, const QString& identifier) {
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>%1</string>
	<key>CFBundleName</key>
	<string>%2</string>
	<key>CFBundleExecutable</key>
	<string>%3</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
</dict>
</plist>
)")
        .arg(identifier.toHtmlEscaped(), name.toHtmlEscaped(), executableName.toHtmlEscaped())
        .toUtf8();
}

bool sign(const QString& bundle, const QString& identifier, QString* error) {
    const QString signing = QStringLiteral(BRX_SIGNING_DIR);
    QProcess codesign;
    codesign.setProcessChannelMode(QProcess::MergedChannels);
    // The arguments go as a list, without a shell, so a folder with spaces needs no quoting.
    codesign.start(QStringLiteral(BRX_CODESIGN),
                   {QStringLiteral("sign"), QStringLiteral("--identifier"), identifier, QStringLiteral("--key"),
                    signing + QStringLiteral("/signing.key"), QStringLiteral("--cert"),
                    signing + QStringLiteral("/signing.pem"), bundle});
    // Signing hashes every file of the bundle; a test binary under the sanitizers is large.
    if (!codesign.waitForFinished(120000)) {
        // Also reached when the tool could not be started, since waitForFinished returns false
        // then too. The second wait lets the killed process end before its QProcess is destroyed.
        codesign.kill();
        codesign.waitForFinished(5000);
        return fail(error, QStringLiteral("brx-codesign did not finish"));
    }
    if (codesign.exitStatus() != QProcess::NormalExit || codesign.exitCode() != 0)
        return fail(error, QStringLiteral("brx-codesign failed: %1").arg(QString::fromUtf8(codesign.readAll())));
    return true;
}

} // namespace

QString applicationIdentifier() {
    return QStringLiteral(BRX_APP_IDENTIFIER);
}

std::optional<SignedBundle> makeSignedBundle(const QString& folder, const QString& executable, const QString& name,
                                             const QString& identifier, QString* error, const BundleFiles& extra) {
    const QString executableName = QFileInfo(executable).fileName();
    SignedBundle bundle;
    bundle.bundlePath = QDir(folder).filePath(name + QStringLiteral(".app"));
    bundle.executablePath = bundle.bundlePath + QStringLiteral("/Contents/MacOS/") + executableName;
    const QString resources = bundle.bundlePath + QStringLiteral("/Contents/Resources");

    // An existing bundle is refused, not reused: QFile::copy does not overwrite, and leftover
    // files would be signed along with the new ones.
    if (QFileInfo::exists(bundle.bundlePath)) {
        fail(error, QStringLiteral("%1 already exists").arg(bundle.bundlePath));
        return std::nullopt;
    }
    if (!QDir().mkpath(bundle.bundlePath + QStringLiteral("/Contents/MacOS")) || !QDir().mkpath(resources)) {
        fail(error, QStringLiteral("cannot make the folders of %1").arg(bundle.bundlePath));
        return std::nullopt;
    }
    // QFile::copy keeps the permissions, so the copy stays executable.
    if (!QFile::copy(executable, bundle.executablePath)) {
        fail(error, QStringLiteral("cannot copy %1 into the bundle").arg(executable));
        return std::nullopt;
    }
    if (!writeFile(bundle.bundlePath + QStringLiteral("/Contents/Info.plist"),
                   infoPlist(name, executableName, identifier), error))
        return std::nullopt;
    if (!QFile::copy(QStringLiteral(BRX_SIGNING_DIR) + QStringLiteral("/anchor.pem"),
                     resources + QStringLiteral("/trust-anchor.pem"))) {
        fail(error, QStringLiteral("cannot copy the build's trust anchor"));
        return std::nullopt;
    }
    // Readable by everyone, as in the build's bundle: any user's copy of the application reads it.
    QFile::setPermissions(resources + QStringLiteral("/trust-anchor.pem"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // `inside` is relative to the bundle's folder: "Contents/Helpers/tool" lands in
    // <name>.app/Contents/Helpers/tool. Its parent folder is made first, as QFile::copy makes
    // none.
    for (const auto& [source, inside] : extra) {
        const QString target = bundle.bundlePath + QLatin1Char('/') + inside;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target)) {
            fail(error, QStringLiteral("cannot copy %1 into the bundle").arg(source));
            return std::nullopt;
        }
    }
    if (!sign(bundle.bundlePath, identifier, error))
        return std::nullopt;
    return bundle;
}

bool runsFromBundle() {
    // Climbs from the program's folder: from /tmp/x/Demo.app/Contents/MacOS it tries MacOS, then
    // Contents, then Demo.app, which matches.
    for (QDir dir = QFileInfo(QCoreApplication::applicationFilePath()).dir(); !dir.isRoot(); dir.cdUp())
        if (dir.dirName().endsWith(QLatin1String(".app")))
            return true;
    return false;
}

// The child runs the same test body, so a test has to ask runsFromBundle first, or the child would
// try to start a further copy. The assertions and the skip here return from this function only;
// the caller's code after the call still runs.
void runCurrentTestInSignedBundle(const QString& folder, int timeoutMs) {
    QString error;
    const auto bundle = makeSignedBundle(folder, QCoreApplication::applicationFilePath(), QStringLiteral("Brenmoralix"),
                                         applicationIdentifier(), &error);
    ASSERT_TRUE(bundle) << error.toStdString();

    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(bundle->executablePath,
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromUtf8(test.test_suite_name()), QString::fromUtf8(test.name()))});
    ASSERT_TRUE(child.waitForStarted(10000));
    const bool finished = child.waitForFinished(timeoutMs);
    if (!finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(child.readAll());
    // Printed before the assertions, so that the child's output is seen even when one of them ends
    // the function.
    std::cout << output.toStdString() << std::flush;

    ASSERT_TRUE(finished) << "the signed run did not finish in time";
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << "the signed run crashed";
    ASSERT_EQ(child.exitCode(), 0) << "the signed run failed (its output is above)";
    // A skipped test also exits with 0, so only the output tells it from a pass. "Skipped\n" is 8
    // characters long: from "Skipped\nno service\n[  SKIPPED ]" the text between the two marks is
    // taken and trimmed to "no service".
    const qsizetype skipped = output.indexOf(QStringLiteral("Skipped\n"));
    if (skipped >= 0) {
        const qsizetype from = skipped + 8;
        GTEST_SKIP()
            << output.mid(from, output.indexOf(QStringLiteral("[  SKIPPED ]"), from) - from).trimmed().toStdString();
    }
    // A filter that matches no test can end with exit code 0 as well, so the summary line has to
    // show that one test passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << "the signed run ran no test";
}

} // namespace testsupport
