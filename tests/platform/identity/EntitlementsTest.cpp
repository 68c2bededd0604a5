/*
 * Checks that a bundle's entitlements are handed out while its seal holds and withheld otherwise.
 * SetUp writes a property list, has a signed bundle made with it inside, and keeps a verifier for
 * the build's anchor; both tests then ask by the path of an executable.
 */
#include "platform/identity/Entitlements.h"
#include "platform/identity/CodeSignature.h"
#include "tests/support/SignedBundle.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform::identity;

namespace {

// GoogleTest builds a new fixture for every test, so the file altered in one test does not reach
// the other.
class EntitlementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto loaded = TrustAnchor::fromFile(QStringLiteral(BRX_SIGNING_DIR "/anchor.pem"));
        ASSERT_TRUE(loaded);
        verifier = std::make_unique<InProcessVerifier>(*loaded);
        const QString plist = dir.filePath(QStringLiteral("Brenmoralix.entitlements"));
        QFile file(plist);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>com.apple.developer.icloud-container-identifiers</key>"
                   "<array><string>iCloud.app.brenmoralix</string></array>"
                   "<key>aps-environment</key><string>development</string></dict></plist>\n");
        // Closed before the bundle is made, so that the buffered bytes are on disk when the file
        // is taken up.
        file.close();
        QString error;
        auto made = testsupport::makeSignedBundle(dir.filePath(QStringLiteral("apps")), QStringLiteral(BRX_TEST_PEER),
                                                  QStringLiteral("Brenmoralix"), testsupport::applicationIdentifier(),
                                                  &error, {{plist, QString(kEntitlementsFile)}});
        ASSERT_TRUE(made) << error.toStdString();
        bundle = *made;
    }

    QTemporaryDir dir;
    std::unique_ptr<InProcessVerifier> verifier;
    testsupport::SignedBundle bundle;
};

TEST_F(EntitlementsTest, ASignedBundleGivesItsEntitlements) {
    const auto entitlements = bundleEntitlements(bundle.executablePath, *verifier);
    ASSERT_TRUE(entitlements);
    EXPECT_EQ(entitlements->value(QStringLiteral("com.apple.developer.icloud-container-identifiers")).toStringList(),
              QStringList{QStringLiteral("iCloud.app.brenmoralix")});
    EXPECT_EQ(entitlements->value(QStringLiteral("aps-environment")).toString(), QStringLiteral("development"));
}

TEST_F(EntitlementsTest, AnAlteredOrUnbundledProgramHasNone) {
    QFile file(bundle.bundlePath + QLatin1Char('/') + kEntitlementsFile);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // An XML comment leaves the property list's values as they were, so the refusal comes from the
    // changed bytes.
    file.write("<!-- more -->");
    file.close();
    EXPECT_FALSE(bundleEntitlements(bundle.executablePath, *verifier));
    // The bundle was made from this same program, but here it is named where it stands outside the
    // bundle.
    EXPECT_FALSE(bundleEntitlements(QStringLiteral(BRX_TEST_PEER), *verifier));
}

} // namespace
