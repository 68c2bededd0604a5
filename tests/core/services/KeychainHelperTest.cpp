/*
 * Runs the keychain helper on a real file-backed store in a temporary folder and checks what
 * callers get back, what is logged and what ends up on disk. Calls go through the helper to the
 * store and from there to one JSON file, which a test may also open, damage or inspect directly. A
 * missing item counts as a normal answer and stays silent, whereas a store that cannot be read is
 * a logged error that must leave the file as it was.
 */
#include "core/services/KeychainHelper.h"
#include "platform/keychain/FileKeychain.h"
#include "tests/core/services/LogCapture.h"
#include "tests/support/TestRoot.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using platform::keychain::FileKeychain;
using platform::keychain::GenericPassword;

namespace {

class KeychainHelperTest : public ::testing::Test {
protected:
    // The order of these members matters: each is initialized from the one before it, and
    // destruction runs backwards, so the helper goes first and the folder last.
    testsupport::TestRoot root;
    QString storePath = root.filePath(QStringLiteral("Keychains/keychain.json"));
    FileKeychain keychain{storePath};
    KeychainHelper helper{keychain};
};

TEST_F(KeychainHelperTest, SavedValueReadsBackAndSecondSaveReplacesIt) {
    EXPECT_TRUE(helper.save(QStringLiteral("first"), QStringLiteral("svc"), QStringLiteral("acct")));
    // The umlaut makes the text differ between Latin-1 and UTF-8, so a wrong conversion on the way
    // to the file or back would show.
    EXPECT_TRUE(helper.save(QStringLiteral("zweite Übung"), QStringLiteral("svc"), QStringLiteral("acct")));
    EXPECT_TRUE(helper.save(QStringLiteral("other"), QStringLiteral("svc"), QStringLiteral("acct2")));

    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("acct")), QStringLiteral("zweite Übung"));
    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("acct2")), QStringLiteral("other"));
    // A second store on the same file (another process of the user) sees the same items.
    FileKeychain otherStore(storePath);
    KeychainHelper otherProcess{otherStore};
    EXPECT_EQ(otherProcess.read(QStringLiteral("svc"), QStringLiteral("acct")), QStringLiteral("zweite Übung"));
}

TEST_F(KeychainHelperTest, MissingItemReadsNothingAndDeletesNothingWithoutLogging) {
    LogCapture log;
    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("nobody")), std::nullopt);
    EXPECT_FALSE(helper.remove(QStringLiteral("svc"), QStringLiteral("nobody")));
    EXPECT_TRUE(log.captured().isEmpty()) << log.captured().join('\n').toStdString();
}

TEST_F(KeychainHelperTest, DeletedItemIsGone) {
    ASSERT_TRUE(helper.save(QStringLiteral("secret"), QStringLiteral("svc"), QStringLiteral("acct")));
    EXPECT_TRUE(helper.remove(QStringLiteral("svc"), QStringLiteral("acct")));
    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("acct")), std::nullopt);
}

TEST_F(KeychainHelperTest, StoreIsReadableByItsOwnerOnly) {
    ASSERT_TRUE(helper.save(QStringLiteral("secret"), QStringLiteral("svc"), QStringLiteral("acct")));
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(storePath).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(storePath).absolutePath()).constData(), &folder), 0);
    // The mask removes the file type bits that st_mode also carries. The folder needs the owner's
    // execute bit as well (0700), since without it no file inside could be opened.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(KeychainHelperTest, UnreadableStoreIsAnErrorAndIsNeverWrittenOver) {
    ASSERT_TRUE(helper.save(QStringLiteral("secret"), QStringLiteral("svc"), QStringLiteral("acct")));
    QFile file(storePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // JSON cut off in the middle. The failing read below shows that the store goes back to the
    // file and does not answer from what it saved a moment ago. Saving under another account has
    // to fail too, because writing the file anew would lose the items that could not be read.
    file.write("{\"version\":1,\"items\":[{\"service\":\"svc\"");
    file.close();

    LogCapture log;
    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("acct")), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("Keychain read failed for svc/acct: OSStatus")));
    EXPECT_FALSE(helper.save(QStringLiteral("new"), QStringLiteral("svc"), QStringLiteral("other")));
    EXPECT_TRUE(log.contains(QStringLiteral("Keychain save failed for svc/other: OSStatus")));
    EXPECT_FALSE(helper.remove(QStringLiteral("svc"), QStringLiteral("acct")));
    EXPECT_TRUE(log.contains(QStringLiteral("Keychain delete failed for svc/acct: OSStatus")));
    // The stored secrets must not appear in any line.
    EXPECT_TRUE(log.captured().filter(QStringLiteral("secret")).isEmpty());

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{\"version\":1,\"items\":[{\"service\":\"svc\""));
}

TEST_F(KeychainHelperTest, ValuesWithoutUtf8FormAreRefused) {
    // Added directly to the store, since the helper takes its values as QString. The bytes FF and
    // FE occur nowhere in valid UTF-8.
    ASSERT_EQ(keychain.add(GenericPassword{QStringLiteral("svc"), QStringLiteral("raw"), QByteArray("\xff\xfe", 2)}),
              platform::keychain::Status::Success);
    EXPECT_EQ(helper.read(QStringLiteral("svc"), QStringLiteral("raw")), std::nullopt);

    LogCapture log;
    // Half of a surrogate pair: a QString can hold it, but UTF-8 has no encoding for it.
    const QString loneSurrogate(QChar(0xD800));
    EXPECT_FALSE(helper.save(loneSurrogate, QStringLiteral("svc"), QStringLiteral("acct")));
    EXPECT_TRUE(log.contains(QStringLiteral("Keychain save failed: non-UTF8 value for svc/acct")));
}

} // namespace
